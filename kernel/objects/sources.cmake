# kernel/objects: the math library is compiled without floating-point
# contraction (its exactness arguments count every product rounded alone), and
# the case tables are generated at build time by tools/casegen from the
# machine's ICU.
set_source_files_properties(
  ${CMAKE_CURRENT_LIST_DIR}/math_exp_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/math_support.cpp
  ${CMAKE_CURRENT_LIST_DIR}/math_hyperbolic.cpp
  PROPERTIES COMPILE_OPTIONS "-ffp-contract=off")
