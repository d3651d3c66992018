# zyl_add_gtest(NAME SOURCES files... [LIBS libs...] [LABELS labels...])
# One GoogleTest executable; its cases are registered with CTest one by one,
# each carrying the given labels (e.g. tsan).
function(zyl_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads ${T_LIBS})
  set(label_property "")
  if(T_LABELS)
    list(JOIN T_LABELS "\\;" labels)
    set(label_property LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "ZYL_TEST_BIN=${CMAKE_BINARY_DIR}/bin"
                       ${label_property})
endfunction()

# zyl_add_bench(NAME SOURCES files... [LIBS libs...])
function(zyl_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE benchmark::benchmark Threads::Threads ${B_LIBS})
endfunction()

# Adds every immediate subdirectory of the current source dir that has a
# CMakeLists.txt, so each owner keeps its own list.
function(zyl_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
