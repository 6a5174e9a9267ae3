include(GoogleTest)

# A heavy entry (lavapipe, Chromium, a real recognition worker) tells ctest
# how many processors it uses, and is pinned to them: ctest -j then never
# starts more work than there are processors, and the engine's default thread
# count, which follows the usable processors, follows the entry's share.
set(VOCARIN_HEAVY_PROCESSORS 2)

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
#               [TIMEOUT seconds] [LOCKS resource ...] [PROCESSORS n] [WHOLE])
# Builds a GoogleTest executable. Each test becomes its own ctest entry
# (found when ctest runs) unless WHOLE is given, which runs the executable as
# one entry: use WHOLE for tests that share process-wide, set-once state.
# LABELS are among: unit desktop audio vulkan slow (default: unit). LOCKS
# adds ctest resource locks (e.g. pulse-defaults for tests that change the
# daemon's default sink or source). PROCESSORS declares a heavy entry's
# share of the machine (see vocarin_processor_properties).
function(vocarin_gtest name)
  cmake_parse_arguments(T "WHOLE" "TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS;ENV;LOCKS" ${ARGN})
  vocarin_test_defaults()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests of the one PulseAudio daemon of a run change its defaults and
  # modules, so they take turns.
  set(locks "")
  if("audio" IN_LIST T_LABELS)
    set(locks pulse)
  endif()
  list(APPEND locks ${T_LOCKS})
  if("vulkan" IN_LIST T_LABELS)
    if(NOT T_PROCESSORS)
      set(T_PROCESSORS ${VOCARIN_HEAVY_PROCESSORS})
    endif()
    list(APPEND T_ENV "LP_NUM_THREADS=${T_PROCESSORS}")
  endif()
  set(cpu_props "")
  if(T_PROCESSORS)
    set(cpu_props PROCESSORS ${T_PROCESSORS} PROCESSOR_AFFINITY ON)
  endif()
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
      LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}" RESOURCE_LOCK "${locks}"
      ${cpu_props})
  else()
    # Discovered tests get their properties through a generated script: an
    # empty value would swallow the next key (so the environment is never
    # empty), and a list value needs its separators escaped.
    string(REPLACE ";" "\\;" labels "${T_LABELS}")
    string(REPLACE ";" "\\;" env "${T_ENV}")
    string(REPLACE ";" "\\;" discovered_locks "${locks}")
    if(NOT env)
      set(env "VOCARIN_TEST=1")
    endif()
    if(discovered_locks)
      gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}"
                   RESOURCE_LOCK "${discovered_locks}" ${cpu_props})
    else()
      gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        TEST_PREFIX "${name}."
        PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}" ${cpu_props})
    endif()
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
