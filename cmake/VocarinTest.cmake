include(GoogleTest)

# Inside a test function after cmake_parse_arguments(T ...): label `unit`
# and a 300 s limit unless the caller gave others.
macro(vocarin_test_defaults)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
endmacro()

# vocarin_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [ENV VAR=VALUE ...]
#               [TIMEOUT seconds] [WHOLE])
# Builds a GoogleTest executable. Each test becomes its own ctest entry
# (found when ctest runs) unless WHOLE is given, which runs the executable as
# one entry: use WHOLE for tests that share process-wide, set-once state.
# LABELS are among: unit desktop audio vulkan slow (default: unit).
function(vocarin_gtest name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  vocarin_test_defaults()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests of the one PulseAudio daemon of a run change its defaults and
  # modules, so they take turns.
  set(locks "")
  if("audio" IN_LIST T_LABELS)
    set(locks pulse)
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}" RESOURCE_LOCK "${locks}")
  else()
    gtest_discover_tests(${name}
      DISCOVERY_MODE PRE_TEST
      TEST_PREFIX "${name}."
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}"
                 RESOURCE_LOCK "${locks}")
  endif()
endfunction()

# vocarin_script_test(NAME COMMAND ... [LABELS ...] [ENV ...])
# A test that is a script or command line rather than a GoogleTest binary.
function(vocarin_script_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "COMMAND;LABELS;ENV" ${ARGN})
  vocarin_test_defaults()
  add_test(NAME ${name} COMMAND ${T_COMMAND})
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
endfunction()
