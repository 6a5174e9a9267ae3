// The hooks of the Voxtral family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::voxtral {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
transcribe_status init_context(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                            int32_t n, const transcribe_run_params* params);

// The family's descriptor, which the registry lists.
inline constexpr transcribe_arch kDescriptor{
    .name = "voxtral",
    .load = &load,
    .init_context = &init_context,
    .run = &run,
    .run_batch = &run_batch,
};

}  // namespace transcribe::voxtral
