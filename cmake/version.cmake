# The version text carries the commit the binary was built from.
execute_process(
  COMMAND git rev-parse --short=12 HEAD
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
  OUTPUT_VARIABLE FERROWLIGHT_REVISION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE _rev_result)
if(NOT _rev_result EQUAL 0 OR FERROWLIGHT_REVISION STREQUAL "")
  set(FERROWLIGHT_REVISION "unknown")
endif()
set(FERROWLIGHT_VERSION "0.0.1")
# Re-run configure when HEAD moves so the revision stays true.
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git/HEAD)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/.git/HEAD)
  file(READ ${CMAKE_CURRENT_SOURCE_DIR}/.git/HEAD _head)
  if(_head MATCHES "^ref: ([^\n]+)")
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/.git/${CMAKE_MATCH_1})
    endif()
  endif()
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/version.hpp.in ${CMAKE_BINARY_DIR}/generated/version.hpp @ONLY)
