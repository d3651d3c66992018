# zyl_embed_version(target major minor patch build)
#
# Embeds a version resource (type VERSION, id 1) in target: one fixed file
# information block (signature 0xFEEF04BD) whose file and product version is
# major.minor.patch.build, written at build time.
function(zyl_embed_version target major minor patch build)
  math(EXPR ms "(${major} << 16) | ${minor}")
  math(EXPR ls "(${patch} << 16) | ${build}")
  # signature, structure version, file MS/LS, product MS/LS, flags mask,
  # flags, OS (0x40004), type (1 application, 2 library), subtype, date MS/LS
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(file_type 1)
  else()
    set(file_type 2)
  endif()
  set(words 4277077181 65536 ${ms} ${ls} ${ms} ${ls} 63 0 262148 ${file_type} 0 0 0)
  set(escapes "")
  foreach(w ${words})
    foreach(shift 0 8 16 24)
      math(EXPR b "(${w} >> ${shift}) & 255")
      math(EXPR d1 "${b} / 64")
      math(EXPR d2 "(${b} / 8) % 8")
      math(EXPR d3 "${b} % 8")
      string(APPEND escapes "\\${d1}${d2}${d3}")
    endforeach()
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.bin)
  add_custom_command(OUTPUT ${out} COMMAND sh -c "printf '${escapes}' > \"$1\"" sh ${out} VERBATIM)
  add_custom_target(${target}_version_block DEPENDS ${out})
  add_dependencies(${target} ${target}_version_block)
  zyl_embed_resources(${target} VERSION 1 ${out})
endfunction()
