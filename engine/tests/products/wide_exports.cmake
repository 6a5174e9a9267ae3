# Fails unless the object compiled for AVX-512 defines no external function
# but multiply_avx512. An inline function or template instantiated there
# (a std::min, a container's member) would be a weak definition compiled
# for AVX-512, and the linker may keep that copy for every caller, also on
# processors without it. Data (type information, a sanitizer's marks) is
# no instruction and may be shared.
#   cmake -DNM=nm -DOBJECT=panels_avx512.cpp.o -P wide_exports.cmake
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${OBJECT}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found FALSE)
foreach(line ${lines})
  if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  if(name MATCHES "multiply_avx512")
    set(found TRUE)
  elseif(type MATCHES "^[TWi]$" AND NOT name STREQUAL "__clang_call_terminate")
    # (The compiler's own few instructions that end a program on an
    # exception in a noexcept function.)
    message(SEND_ERROR "${OBJECT} defines the function ${name}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${OBJECT} does not define multiply_avx512")
endif()
