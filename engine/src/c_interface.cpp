/*
 * Puts caller-owned C structs into their starting state, answers the version and status-text
 * queries, and checks tagged extension structs. Each initialiser zeroes the struct and records its
 * size, then sets the fields whose default is not zero; a null pointer is ignored. The size and
 * tag written into an extension struct are what the check later reads from its first bytes.
 */
#include "c_interface.hpp"

#include "status_texts.hpp"

#include <cstring>

namespace transcribe {

// With min_size 48, a matching struct of size 32 gives TRANSCRIBE_ERR_STRUCT_SIZE, and one with
// another tag gives TRANSCRIBE_ERR_INVALID_ARGUMENT whatever its size from 16 up.
transcribe_status ext_struct_check(const void* ext, uint32_t expected_tag, uint64_t min_size) noexcept {
  if (ext == nullptr) return TRANSCRIBE_OK;
  uint64_t size = 0;
  // Copied bytewise because only the header layout is known here: a 64-bit size at offset 0 and a
  // 32-bit tag at offset 8.
  std::memcpy(&size, ext, sizeof size);
  // Must precede the tag read, which needs bytes 8 to 11 to exist.
  if (size < 16) return TRANSCRIBE_ERR_STRUCT_SIZE;
  uint32_t tag = 0;
  std::memcpy(&tag, static_cast<const unsigned char*>(ext) + 8, sizeof tag);
  if (tag != expected_tag) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  return size < min_size ? TRANSCRIBE_ERR_STRUCT_SIZE : TRANSCRIBE_OK;
}

}  // namespace transcribe

namespace {

// Zeroes the struct and sets its size: the common form of every initialiser.
template <class T>
void init_zeroed(T* p) {
  if (p == nullptr) return;
  std::memset(static_cast<void*>(p), 0, sizeof(T));
  p->struct_size = sizeof(T);
}

// For structs known only by their size. The buffer must hold at least size bytes, and its first 8
// receive the size.
void init_sized(void* p, uint64_t size) {
  if (p == nullptr) return;
  std::memset(p, 0, static_cast<size_t>(size));
  std::memcpy(p, &size, sizeof size);
}

}  // namespace

extern "C" {

const char* transcribe_version(void) { return "0.4.1"; }

const char* transcribe_status_str(transcribe_status status) {
  return transcribe::status_text(status);
}

void transcribe_capabilities_init(transcribe_capabilities* p) { init_zeroed(p); }
void transcribe_load_params_init(transcribe_load_params* p) { init_zeroed(p); }

void transcribe_init_backends_params_init(transcribe_init_backends_params* p) {
  init_zeroed(p);
  // init_zeroed returns quietly on null, so the pointer needs its own test before a field is
  // written.
  if (p != nullptr) p->allowed_backends = TRANSCRIBE_BACKEND_MASK_ALL;
}

void transcribe_device_info_init(transcribe_device_info* p) { init_zeroed(p); }
void transcribe_session_params_init(transcribe_session_params* p) { init_zeroed(p); }

void transcribe_run_params_init(transcribe_run_params* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  // These come after the zeroing, which would otherwise wipe them.
  p->timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p->spec_k_drafts = -1;
}

void transcribe_stream_params_init(transcribe_stream_params* p) { init_zeroed(p); }
void transcribe_stream_update_init(transcribe_stream_update* p) { init_zeroed(p); }
void transcribe_token_init(transcribe_token* p) { init_zeroed(p); }
void transcribe_word_init(transcribe_word* p) { init_zeroed(p); }
void transcribe_segment_init(transcribe_segment* p) { init_zeroed(p); }
void transcribe_speaker_segment_init(transcribe_speaker_segment* p) { init_zeroed(p); }
void transcribe_timings_init(transcribe_timings* p) { init_zeroed(p); }

void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  p->tag = TRANSCRIBE_WHISPER_RUN_EXT_TAG;
  p->max_prev_context_tokens = 223;
  p->temperature = 0.0f;
  p->temperature_inc = 0.2f;
  p->compression_ratio_thold = 2.4f;
  p->logprob_thold = -1.0f;
  p->no_speech_thold = 0.6f;
  p->seed = 0;
  p->max_initial_timestamp = 1.0f;
}

void transcribe_parakeet_stream_ext_init(transcribe_parakeet_stream_ext* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  p->tag = TRANSCRIBE_PARAKEET_STREAM_EXT_TAG;
  // Differs from the zero left by init_zeroed, so a caller's explicit 0 can be told from the
  // default.
  p->att_context_right = -1;
}

void transcribe_parakeet_buffered_ext_init(transcribe_parakeet_buffered_ext* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  p->tag = TRANSCRIBE_PARAKEET_BUFFERED_EXT_TAG;
  p->left_ms = p->chunk_ms = p->right_ms = -1;
}

void transcribe_moonshine_stream_ext_init(transcribe_moonshine_stream_ext* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  p->tag = TRANSCRIBE_MOONSHINE_STREAM_EXT_TAG;
  p->update_ms = -1;
}

void transcribe_voxtral_realtime_stream_ext_init(transcribe_voxtral_realtime_stream_ext* p) {
  init_zeroed(p);
  if (p == nullptr) return;
  p->tag = TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_TAG;
  p->delay_tokens = p->step_ms = -1;
}

// The fixed-size forms set no tag and no default other than zero.
void transcribe_init_struct24(void* p) { init_sized(p, 24); }
void transcribe_init_struct32(void* p) { init_sized(p, 32); }
void transcribe_init_struct48(void* p) { init_sized(p, 48); }

}  // extern "C"
