# Fails unless the object compiled for AVX-512 defines no external symbol
# but multiply_avx512. An inline function or template instantiated there
# (a std::min, a container's member) would be a weak definition compiled
# for AVX-512, and the linker may keep that copy for every caller, also on
# processors without it.
#   cmake -DNM=nm -DOBJECT=panels_avx512.cpp.o -P wide_exports.cmake
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${OBJECT}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} could not read ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found FALSE)
foreach(line ${lines})
  string(REGEX MATCH "^[^ ]+" name "${line}")
  if(name MATCHES "multiply_avx512")
    set(found TRUE)
  elseif(NOT name MATCHES "^(DW\\.ref\\.__gxx_personality_v0|__clang_call_terminate)$")
    message(SEND_ERROR "${OBJECT} defines ${name}")
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "${OBJECT} does not define multiply_avx512")
endif()
