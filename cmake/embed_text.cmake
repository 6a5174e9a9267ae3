# cmake -DIN=file -DOUT=file.cpp -DSYMBOL=name -P embed_text.cmake
# Writes the file's exact bytes as the array `SYMBOL` (NUL-terminated, so it
# also reads as a C text) and their count, without the NUL, as
# `SYMBOL_size`: the hash of the text is the hash of what runs, and a
# reader can take the bytes in place.
if(NOT SYMBOL)
  message(FATAL_ERROR "embed_text.cmake: SYMBOL is required")
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
get_filename_component(input_name ${IN} NAME)
file(WRITE ${OUT}.tmp "// Generated from ${input_name}; do not edit.
#include <cstddef>
extern const unsigned char ${SYMBOL}[];
extern const std::size_t ${SYMBOL}_size;
const unsigned char ${SYMBOL}[] = {${bytes} 0};
const std::size_t ${SYMBOL}_size = ${size};
")
file(RENAME ${OUT}.tmp ${OUT})
