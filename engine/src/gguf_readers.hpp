// Typed readers of GGUF metadata. Reporting readers log their own error and
// return a status (4 for a missing required key or a wrong type); probe
// readers log nothing and return 0 absent, 1 found (output written), 2 wrong
// type. A reader tests a key's type before reading its value, and a failed
// read never changes its output.
#pragma once

#include "transcribe.h"

#include <gguf.h>

#include <cstdint>
#include <string>
#include <vector>

struct transcribe_model;

namespace transcribe {

// Reporting readers: `owner` (the family or component) opens every message.
transcribe_status kv_req_u32(const gguf_context* ctx, const char* key, const char* owner, uint32_t& out);
transcribe_status kv_req_f32(const gguf_context* ctx, const char* key, const char* owner, float& out);
transcribe_status kv_req_str(const gguf_context* ctx, const char* key, const char* owner, std::string& out);
transcribe_status kv_opt_bool(const gguf_context* ctx, const char* key, const char* owner, bool default_value,
                              bool& out);
transcribe_status kv_opt_i32(const gguf_context* ctx, const char* key, const char* owner, int32_t default_value,
                             int32_t& out);
transcribe_status kv_opt_str(const gguf_context* ctx, const char* key, const char* owner,
                             const char* default_value, std::string& out);
transcribe_status gguf_get_f32_opt(const gguf_context* ctx, const char* key, const char* owner,
                                   float default_value, float& out);
// Accepts UINT32 only; the unsigned value is stored as is.
transcribe_status gguf_get_i32_opt(const gguf_context* ctx, const char* key, const char* owner,
                                   int32_t default_value, int32_t& out);
// Required array of UINT32 or INT32 (bit patterns kept); 1 for a null context.
transcribe_status gguf_get_i32_array(const gguf_context* ctx, const char* key, const char* owner,
                                     std::vector<int32_t>& out);

// Probe readers.
int kv_get_u32(const gguf_context* ctx, const char* key, uint32_t& out);
int kv_get_int(const gguf_context* ctx, const char* key, int32_t& out);  // UINT32 or INT32
int kv_get_f32(const gguf_context* ctx, const char* key, float& out);
int kv_get_str(const gguf_context* ctx, const char* key, std::string& out);
int kv_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out);
int kv_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);  // INT32 only

// The three capability flags ("stt.capability.translate", "lang_detect",
// "streaming"), each BOOL when present; 4 at the first of another type.
transcribe_status read_capability_kvs(const gguf_context* ctx, transcribe_capabilities* caps);
// "general.languages", "stt.translation.target_languages",
// "stt.translation.pairs" into the model's lists; 4 at the first of another
// type, the later keys then unread.
transcribe_status read_language_kvs(const gguf_context* ctx, transcribe_model* model);

}  // namespace transcribe
