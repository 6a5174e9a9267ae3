# cmake -DIN=file -DOUT=file.cpp -P embed_text.cmake
# Writes the file's exact bytes as `desktop_gtk_ipc_shim` (NUL-terminated)
# so the hash of the text is the hash of what runs.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ipc_shim.js; do not edit.
extern const unsigned char desktop_gtk_ipc_shim[];
const unsigned char desktop_gtk_ipc_shim[] = {${bytes} 0};
")
file(RENAME ${OUT}.tmp ${OUT})
