/*
 * Reads typed values out of a GGUF context's key-value metadata, checking the stored type before
 * fetching the value. Readers that return a status take an owner name, log what went wrong and
 * leave the output alone on failure; readers that return an int stay silent and let the caller
 * judge the code. gguf_get_f32_opt and gguf_get_i32_opt are thin wrappers that turn those codes
 * into a default or a logged error. On top of these, read_capability_kvs and read_language_kvs
 * fill a model's flags and language lists, and leave alone whatever a missing key would have set.
 */
#include "gguf_readers.hpp"

#include "log.hpp"
#include "model.hpp"

namespace transcribe {
namespace {

// The key's index and its value type, or -1 when the context or key is
// missing.
int64_t find(const gguf_context* ctx, const char* key) {
  // A null context or key looks like an absent key to the callers, so optional readers give their
  // default and required ones fail.
  if (ctx == nullptr || key == nullptr) return -1;
  return gguf_find_key(ctx, key);
}

// Matches the exact type, with no widening between integer types. The id must come from a
// successful lookup, so callers test for a negative id first; the gguf value getters assert on a
// type mismatch, which makes this check necessary before each fetch.
bool is(const gguf_context* ctx, int64_t id, gguf_type type) { return gguf_get_kv_type(ctx, id) == type; }

transcribe_status required_failure(const char* owner, const char* key) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: required KV \"%s\" missing or wrong type", owner, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status optional_failure(const char* owner, const char* key) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: optional KV \"%s\" has wrong type", owner, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

transcribe_status wrong_type(const char* owner, const char* key) {
  transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", owner, key);
  return TRANSCRIBE_ERR_GGUF_LOAD;
}

// A BOOL flag into a u8 capability field: 0 absent or stored, 4 otherwise.
transcribe_status read_flag(const gguf_context* ctx, const char* key, uint8_t& field) {
  // An absent key leaves the field as the caller set it, so a preset value survives; only a key of
  // the wrong type is an error.
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return TRANSCRIBE_OK;
  if (!is(ctx, id, GGUF_TYPE_BOOL)) return TRANSCRIBE_ERR_GGUF_LOAD;
  field = gguf_get_val_bool(ctx, id) ? 1 : 0;
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status kv_req_u32(const gguf_context* ctx, const char* key, const char* owner, uint32_t& out) {
  const int64_t id = find(ctx, key);
  // The order matters: the short circuit keeps an id of -1 from reaching the type lookup.
  if (id < 0 || !is(ctx, id, GGUF_TYPE_UINT32)) return required_failure(owner, key);
  out = gguf_get_val_u32(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status kv_req_f32(const gguf_context* ctx, const char* key, const char* owner, float& out) {
  const int64_t id = find(ctx, key);
  if (id < 0 || !is(ctx, id, GGUF_TYPE_FLOAT32)) return required_failure(owner, key);
  out = gguf_get_val_f32(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status kv_req_str(const gguf_context* ctx, const char* key, const char* owner, std::string& out) {
  const int64_t id = find(ctx, key);
  if (id < 0 || !is(ctx, id, GGUF_TYPE_STRING)) return required_failure(owner, key);
  // The assignment copies the text, so the result does not depend on the context staying alive.
  out = gguf_get_val_str(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status kv_opt_bool(const gguf_context* ctx, const char* key, const char* owner, bool default_value,
                              bool& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  // A present key of the wrong type is an error and does not fall back to the default.
  if (!is(ctx, id, GGUF_TYPE_BOOL)) return optional_failure(owner, key);
  out = gguf_get_val_bool(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status kv_opt_i32(const gguf_context* ctx, const char* key, const char* owner, int32_t default_value,
                             int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    out = default_value;
    return TRANSCRIBE_OK;
  }
  // Only a signed value is accepted here, whereas gguf_get_i32_opt accepts only an unsigned one,
  // so the two are not interchangeable for the same key.
  if (!is(ctx, id, GGUF_TYPE_INT32)) return optional_failure(owner, key);
  out = gguf_get_val_i32(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status kv_opt_str(const gguf_context* ctx, const char* key, const char* owner,
                             const char* default_value, std::string& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) {
    // A null default becomes an empty string, because a std::string must not be assigned from a
    // null pointer.
    out = default_value != nullptr ? default_value : "";
    return TRANSCRIBE_OK;
  }
  if (!is(ctx, id, GGUF_TYPE_STRING)) return optional_failure(owner, key);
  out = gguf_get_val_str(ctx, id);
  return TRANSCRIBE_OK;
}

transcribe_status gguf_get_f32_opt(const gguf_context* ctx, const char* key, const char* owner,
                                   float default_value, float& out) {
  float value = 0.0f;
  switch (kv_get_f32(ctx, key, value)) {
    case 1: out = value; return TRANSCRIBE_OK;
    case 0: out = default_value; return TRANSCRIBE_OK;
    default: return wrong_type(owner, key);
  }
}

// Goes through kv_get_u32, so the key must be stored as u32 although the result is signed; a key
// stored as i32 is reported as the wrong type. The cast keeps the bits: 4294967295 comes out as
// -1.
transcribe_status gguf_get_i32_opt(const gguf_context* ctx, const char* key, const char* owner,
                                   int32_t default_value, int32_t& out) {
  uint32_t value = 0;
  switch (kv_get_u32(ctx, key, value)) {
    case 1: out = static_cast<int32_t>(value); return TRANSCRIBE_OK;
    case 0: out = default_value; return TRANSCRIBE_OK;
    default: return wrong_type(owner, key);
  }
}

transcribe_status gguf_get_i32_array(const gguf_context* ctx, const char* key, const char* owner,
                                     std::vector<int32_t>& out) {
  // Checked before the lookup, which would otherwise report a null context as a missing key.
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t id = find(ctx, key);
  if (id < 0) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: missing required KV %s", owner, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!is(ctx, id, GGUF_TYPE_ARRAY)) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s is not an array", owner, key);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const gguf_type element = gguf_get_arr_type(ctx, id);
  // Both types are 4 bytes wide, so one signed read below serves either; a u32 element above
  // 2147483647 turns negative.
  if (element != GGUF_TYPE_UINT32 && element != GGUF_TYPE_INT32) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", owner, key,
                   static_cast<int>(element));
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  std::vector<int32_t> values(n);
  // An empty array is valid and gives an empty result without asking for its data pointer.
  if (n > 0) {
    const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
    if (data == nullptr) {
      transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", owner, key);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    values.assign(data, data + n);
  }
  out = std::move(values);
  return TRANSCRIBE_OK;
}

// Returns 0 when the key is absent, 1 when the value was stored in out and 2 when the type is
// wrong; out changes only on 1. The other int readers use the same codes.
int kv_get_u32(const gguf_context* ctx, const char* key, uint32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (!is(ctx, id, GGUF_TYPE_UINT32)) return 2;
  out = gguf_get_val_u32(ctx, id);
  return 1;
}

// Accepts either 32-bit integer type, for keys that may be stored as signed or unsigned; a u32
// above 2147483647 wraps to a negative number.
int kv_get_int(const gguf_context* ctx, const char* key, int32_t& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (is(ctx, id, GGUF_TYPE_UINT32)) {
    out = static_cast<int32_t>(gguf_get_val_u32(ctx, id));
    return 1;
  }
  if (is(ctx, id, GGUF_TYPE_INT32)) {
    out = gguf_get_val_i32(ctx, id);
    return 1;
  }
  return 2;
}

int kv_get_f32(const gguf_context* ctx, const char* key, float& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (!is(ctx, id, GGUF_TYPE_FLOAT32)) return 2;
  out = gguf_get_val_f32(ctx, id);
  return 1;
}

int kv_get_str(const gguf_context* ctx, const char* key, std::string& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  if (!is(ctx, id, GGUF_TYPE_STRING)) return 2;
  const char* value = gguf_get_val_str(ctx, id);
  // A null string shares code 2 with a wrong type, so callers cannot tell the two apart.
  if (value == nullptr) return 2;
  out = value;
  return 1;
}

int kv_get_str_array(const gguf_context* ctx, const char* key, std::vector<std::string>& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  // The array test comes first because an element type exists only for array values.
  if (!is(ctx, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(ctx, id) != GGUF_TYPE_STRING) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  // Collected in a local list, so a null element halfway through leaves out as it was.
  std::vector<std::string> values;
  values.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, id, i);
    if (s == nullptr) return 2;
    values.emplace_back(s);
  }
  out = std::move(values);
  return 1;
}

int kv_get_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  const int64_t id = find(ctx, key);
  if (id < 0) return 0;
  // Stricter than gguf_get_i32_array: an array of u32 gives 2 here.
  if (!is(ctx, id, GGUF_TYPE_ARRAY) || gguf_get_arr_type(ctx, id) != GGUF_TYPE_INT32) return 2;
  const size_t n = gguf_get_arr_n(ctx, id);
  if (n == 0) {
    out.clear();
    return 1;
  }
  const auto* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, id));
  if (data == nullptr) return 2;
  out.assign(data, data + n);
  return 1;
}

transcribe_status read_capability_kvs(const gguf_context* ctx, transcribe_capabilities* caps) {
  if (ctx == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (caps == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  // Relies on TRANSCRIBE_OK being zero, so that a failure alone enters the branch. The first bad
  // flag ends the read, and flags stored before it keep their new values.
  if (auto s = read_flag(ctx, "stt.capability.translate", caps->supports_translate)) return s;
  if (auto s = read_flag(ctx, "stt.capability.lang_detect", caps->supports_language_detect)) return s;
  if (auto s = read_flag(ctx, "stt.capability.streaming", caps->supports_streaming)) return s;
  return TRANSCRIBE_OK;
}

transcribe_status read_language_kvs(const gguf_context* ctx, transcribe_model* model) {
  if (ctx == nullptr || model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  std::vector<std::string> list;
  // One list serves all three reads. A code of 1 replaces its whole content, and a code of 0
  // leaves the previous content in place, which is why the default branches must not pass it on:
  // with languages present and targets absent, it still holds the languages at the second switch.
  switch (kv_get_str_array(ctx, "general.languages", list)) {
    case 1: model->set_languages(list); break;
    case 2: return TRANSCRIBE_ERR_GGUF_LOAD;
    default: break;
  }
  switch (kv_get_str_array(ctx, "stt.translation.target_languages", list)) {
    case 1: model->set_translate_targets(list); break;
    // Languages set above stay on the model when this read fails.
    case 2: return TRANSCRIBE_ERR_GGUF_LOAD;
    default: break;
  }
  switch (kv_get_str_array(ctx, "stt.translation.pairs", list)) {
    case 1: model->set_translation_pairs(list); break;
    case 2: return TRANSCRIBE_ERR_GGUF_LOAD;
    default: break;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
