# ferrowlight_fuzz(<name> TEST <test name> SOURCES <driver> <sources it drives...> [LIBS <targets...>]
#                  [ENV <variable=value...>])
#
# A fuzz driver built with ASan and UBSan: the driver and the parser's own
# sources are compiled with the sanitizers, the rest comes from LIBS as it is
# (an archive member whose objects the sanitized sources define is never
# pulled in). The suite runs it for a few seconds with a fixed seed, so a run
# is repeatable; run alone it draws a seed, for as long as --seconds says.
# Unoptimised, the sanitized sources build in half the time; the suite's few
# seconds still run thousands of inputs. Long runs by hand: -O1.
set(FERROWLIGHT_FUZZ_OPTIMIZATION -O0 CACHE STRING "Optimisation of the fuzz drivers and the sources they drive")
function(ferrowlight_fuzz name)
  cmake_parse_arguments(ARG "" "TEST;SECONDS" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 3)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # The libraries' copies of the driven sources stay objects of their own,
  # so none is pulled in beside the sanitized ones by a batch-mate.
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    foreach(lib ${ARG_LIBS})
      if(TARGET ${lib})
        set_source_files_properties(${abs} TARGET_DIRECTORY ${lib} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${FERROWLIGHT_FUZZ_OPTIMIZATION} -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=address,undefined)
  target_compile_definitions(${name} PRIVATE FERROWLIGHT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${ARG_TEST} COMMAND ${name} --seconds ${ARG_SECONDS} --seed 20261216)
  set_tests_properties(${ARG_TEST} PROPERTIES TIMEOUT 120
    ENVIRONMENT "HOME=${FERROWLIGHT_TEST_HOME};ASAN_OPTIONS=abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;${ARG_ENV}")
endfunction()
