/*
 * Lets the C++ test walk the C-compiled entry table by index.
 */
#pragma once
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
size_t c_entry_count(void);
typedef void (*c_entry_fn)(void);
c_entry_fn c_entry(size_t index);
uint32_t c_whisper_tag(void);
#ifdef __cplusplus
}
#endif
