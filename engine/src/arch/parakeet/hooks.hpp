// The hooks of the Parakeet family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::parakeet {

// Declares the entry points of the family and gathers their addresses in a constant table, so that
// generic code can call them through function pointers. Most of them report through a
// transcribe_status and hand results back through pointer parameters. The table uses designated
// initializers, so its entries must stay in the order in which transcribe_arch declares the
// fields, and a changed signature here must still match the field's pointer type.
transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t count, const transcribe_run_params* params);
transcribe_status stream_check(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params* params,
                               const transcribe_stream_params* stream);
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
// Returns nothing, so a caller cannot learn of a failure from it.
void stream_reset(transcribe_session* session);
// Answers with a plain bool, so an unknown kind or tag can only be reported as unsupported, not as
// an error.
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag);

// The family's descriptor, which the registry lists.
inline constexpr transcribe_arch kDescriptor{
    .name = "parakeet",
    .load = &load,
    .init_context = &init_context,
    .run = &run,
    .run_batch = &run_batch,
    .stream_check = &stream_check,
    .begin_stream = &stream_begin,
    .feed_stream = &stream_feed,
    .finalize_stream = &stream_finalize,
    .reset_stream = &stream_reset,
    .supports_ext = &supports_ext,
};

}  // namespace transcribe::parakeet
