# ferrowlight_library(<name> [DIR <dir>] [INCLUDE_ROOT <dir>] [DEPS <targets...>]
#                     [TEST_DEPS <targets...>] [PCH] [PCH_FROM <target>] [TEST_PREFIX <prefix>])
#
# One static library from every *.cpp under DIR (recursively) that is not a
# test; one GoogleTest executable <name>_test from the *_test.cpp files and
# the test_*.cpp files they share, registered with ctest under "<name>." (or TEST_PREFIX).  New files need no
# CMake edits.  PCH_FROM reuses another library's precompiled header.
# A library under libs/ sees its own headers and those of the libraries it
# names: its include root (build/libs/include/<name>) holds a link to its
# folder alone. It may name only the libraries of FERROWLIGHT_LIBS before it
# (added in that order), so an include against the direction is "file not
# found" and a dependency against it stops the configuration.
set(FERROWLIGHT_LIBS base vt p2p proto ruletide sandbox ghproxy policyhost)
# Test code is compiled far more often than it runs: without optimisation it
# builds in half the time, and the code under test keeps its own flags. The
# tests share one precompiled header made with those options (Asio, fmt,
# GoogleTest) and one entry.
set(FERROWLIGHT_TEST_COMPILE_OPTIONS -O0)
function(ferrowlight_test_options target)
  target_compile_options(${target} PRIVATE ${FERROWLIGHT_TEST_COMPILE_OPTIONS})
  target_compile_definitions(${target} PRIVATE
    FERROWLIGHT_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FERROWLIGHT_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(NOT target STREQUAL "ferrowlight_test_main")
    target_precompile_headers(${target} REUSE_FROM ferrowlight_test_main)
  endif()
endfunction()

function(ferrowlight_library name)
  cmake_parse_arguments(ARG "PCH" "DIR;INCLUDE_ROOT;PCH_FROM;TEST_PREFIX" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  if(NOT ARG_TEST_PREFIX)
    set(ARG_TEST_PREFIX "${name}.")
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(dep ${ARG_DEPS})
    if(dep IN_LIST FERROWLIGHT_LIBS AND NOT TARGET ${dep})
      message(FATAL_ERROR "libs/${name} names libs/${dep}, which is not below it: the libraries would form a cycle")
    endif()
  endforeach()
  if(NOT ARG_INCLUDE_ROOT)
    get_filename_component(folder ${ARG_DIR} NAME)
    set(ARG_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/libs/include/${name})
    file(MAKE_DIRECTORY ${ARG_INCLUDE_ROOT})
    file(CREATE_LINK ${ARG_DIR} ${ARG_INCLUDE_ROOT}/${folder} SYMBOLIC)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c)
  set(sources)
  set(tests)
  foreach(f ${all_sources})
    get_filename_component(fname ${f} NAME)
    set(skip FALSE)
    foreach(ex ${ARG_EXCLUDE})
      if(fname STREQUAL ex)
        set(skip TRUE)
      endif()
    endforeach()
    if(skip OR fname MATCHES "_fuzz\\.cpp$")
    elseif(fname MATCHES "_test\\.cpp$" OR fname MATCHES "^test_.*\\.cpp$" OR f MATCHES "/testdata/")
      if(fname MATCHES "_test\\.cpp$" OR fname MATCHES "^test_.*\\.cpp$")
        list(APPEND tests ${f})
      endif()
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libs/base/pch.hpp)
    set(pch_from ${name})
  elseif(ARG_PCH_FROM)
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
    set(pch_from ${ARG_PCH_FROM})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} ferrowlight_test_main)
    ferrowlight_test_options(${name}_test)
    # A home of the tests' own: a sandboxed session binds folders of the
    # daemon's HOME (the Claude project history), which is the user's.
    gtest_discover_tests(${name}_test TEST_PREFIX "${ARG_TEST_PREFIX}" DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT 300 ENVIRONMENT "HOME=${FERROWLIGHT_TEST_HOME}")
  endif()
endfunction()
