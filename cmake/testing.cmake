# zyl_add_gtest(NAME SOURCES files... [LIBS libs...] [LABELS labels...])
# One GoogleTest executable; its cases are registered with CTest one by one,
# each carrying the given labels (e.g. tsan).
# With ZYL_TEST_PCH on (the sanitizer and stress trees of tools/test.sh),
# GoogleTest's header is parsed once, precompiled, and reused by every test
# program. It stays off by default so the ordinary tree still shows a test
# file that uses what it does not include.
option(ZYL_TEST_PCH "Precompile GoogleTest's header for the test programs" OFF)
function(zyl_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock
                        Threads::Threads ${T_LIBS})
  if(ZYL_TEST_PCH)
    # An executable compiled as the test programs are (-fPIE: GCC refuses a
    # header precompiled with -fPIC there). CMake adds -Winvalid-pch, so a
    # program that falls back to parsing the header says so.
    if(NOT TARGET zyl_test_pch)
      add_executable(zyl_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
      target_link_libraries(zyl_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
      target_precompile_headers(zyl_test_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
    endif()
    target_precompile_headers(${name} REUSE_FROM zyl_test_pch)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300
                       ENVIRONMENT "ZYL_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
  # The labels are set on the discovered cases by an include file read after
  # the discovery's own (a list value does not survive its PROPERTIES).
  if(T_LABELS)
    set(label_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${label_file}"
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${label_file}")
  endif()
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
