# kernel/objects: the math library is compiled without floating-point
# contraction (its exactness arguments count every product rounded alone), and
# the case tables are generated at build time by tools/casegen from the
# machine's ICU.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/math_exp_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/math_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/math_hyperbolic.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")

set(ZYL_CASE_TABLE_DATA ${CMAKE_CURRENT_BINARY_DIR}/objects/case_table_data.cpp)
add_custom_command(
  OUTPUT ${ZYL_CASE_TABLE_DATA}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/objects
  COMMAND casegen ${ZYL_CASE_TABLE_DATA}
  DEPENDS casegen ${CMAKE_CURRENT_LIST_DIR}/case_table_data.h
  COMMENT "Generating the case tables from ICU"
  VERBATIM)
target_sources(zyli10196s PRIVATE ${ZYL_CASE_TABLE_DATA})
