// The hooks of the Whisper family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe {

// The model loader's hand-over for a legacy Whisper file; *out is null
// unless it returns 0.
transcribe_status whisper_load_legacy_bin(const char* path, const transcribe_load_params* params,
                                          transcribe_model** out);

}  // namespace transcribe

namespace transcribe::whisper {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
// The batch hook: utterances that fit one window are decoded together, one
// token per row per step; everything else goes through `run`.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag);
transcribe_status check_run(transcribe_session* session, const transcribe_run_params* params);

// The family's descriptor, which the registry lists.
// No C entry calls the batch hook; the batch drivers do.
inline constexpr transcribe_arch kDescriptor{
    .name = "whisper",
    .load = &load,
    .init_context = &init_context,
    .run = &run,
    .run_batch = &run_batch,
    .supports_ext = &supports_ext,
    .check_run = &check_run,
    .load_legacy = &whisper_load_legacy_bin,
};

}  // namespace transcribe::whisper
