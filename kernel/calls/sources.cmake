# kernel/calls: the kernel symbol table. The library embeds a placeholder as
# its MAPDATA/ZYLDATA resource; after each link tools/symtab writes the table
# of the library's own symbols over it, failing the build when it does not
# fit or when anything moved.
set(ZYL_SYMTAB_PLACEHOLDER ${CMAKE_CURRENT_BINARY_DIR}/calls/zyldata_placeholder.bin)
add_custom_command(
  OUTPUT ${ZYL_SYMTAB_PLACEHOLDER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/calls
  COMMAND symtabgen placeholder ${ZYL_SYMTAB_PLACEHOLDER}
  DEPENDS symtabgen ${PROJECT_SOURCE_DIR}/include/symbol_table_blob.h
  COMMENT "Writing the kernel symbol table's placeholder"
  VERBATIM)
target_sources(zyli10196s PRIVATE ${ZYL_SYMTAB_PLACEHOLDER})
zyl_embed_resources(zyli10196s MAPDATA ZYLDATA ${ZYL_SYMTAB_PLACEHOLDER})
add_custom_command(
  TARGET zyli10196s POST_BUILD
  COMMAND symtabgen patch $<TARGET_FILE:zyli10196s>
  VERBATIM)
