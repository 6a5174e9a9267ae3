// The engine's C interface as the wrapper uses it. The model, session, run
// and result entries are declared here until the engine's own header
// carries them (their definitions arrive with model loading); the
// declarations follow the interface's entry table.
#pragma once

#include "transcribe.h"

extern "C" {

// The status reports the outcome and the model arrives through out. In the wrapper an AsrModel
// then holds the handle and shares it among its sessions.
TRANSCRIBE_API transcribe_status transcribe_model_load_file(const char* path, const transcribe_load_params* params,
                                                           transcribe_model** out);
// An AsrSession keeps its AsrModel alive, so the model has to outlast the sessions opened on it.
TRANSCRIBE_API void transcribe_model_free(transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_arch(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_variant(const transcribe_model* model);
TRANSCRIBE_API const char* transcribe_model_backend_name(const transcribe_model* model);
TRANSCRIBE_API transcribe_device* transcribe_model_device(const transcribe_model* model);
// The caller owns caps and must run the engine's initialiser on it first, because that writes
// struct_size. The same holds for the other structs filled through an out pointer below.
TRANSCRIBE_API transcribe_status transcribe_model_capabilities(const transcribe_model* model,
                                                              transcribe_capabilities* caps);
TRANSCRIBE_API bool transcribe_model_supports(const transcribe_model* model, uint32_t bit);

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                                        transcribe_session** out);
TRANSCRIBE_API void transcribe_session_free(transcribe_session* session);
// The count is a signed 32-bit number, while session_run receives a span sized by size_t, so a
// length must fit before it is narrowed. The texts that params points to must live through the
// call, which is why RunParams stores them beside it. Results are not returned here but read from
// the session with the entries below.
TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                               const transcribe_run_params* params);

TRANSCRIBE_API const char* transcribe_result_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_result_raw_text(const transcribe_session* session);
TRANSCRIBE_API const char* transcribe_result_language(const transcribe_session* session);
// A plain integer, not the protocol's TimestampKind, so it needs converting.
TRANSCRIBE_API int32_t transcribe_result_timestamp_kind(const transcribe_session* session);
// The four counts pair with the four indexed entries below, tokens with transcribe_result_token
// and so on. Both counts and indexes are int32_t.
TRANSCRIBE_API int32_t transcribe_result_n_tokens(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_words(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_segments(const transcribe_session* session);
TRANSCRIBE_API int32_t transcribe_result_n_speaker_segments(const transcribe_session* session);
TRANSCRIBE_API transcribe_status transcribe_result_token(const transcribe_session* session, int32_t index,
                                                        transcribe_token* out);
TRANSCRIBE_API transcribe_status transcribe_result_word(const transcribe_session* session, int32_t index,
                                                       transcribe_word* out);
TRANSCRIBE_API transcribe_status transcribe_result_segment(const transcribe_session* session, int32_t index,
                                                          transcribe_segment* out);
TRANSCRIBE_API transcribe_status transcribe_result_speaker_segment(const transcribe_session* session, int32_t index,
                                                                  transcribe_speaker_segment* out);
// Takes no index, as timings belong to the session's result as a whole.
TRANSCRIBE_API transcribe_status transcribe_result_timings(const transcribe_session* session,
                                                          transcribe_timings* out);
}
