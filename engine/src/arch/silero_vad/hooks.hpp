// The hooks of the Silero family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe {

// The reader of the self-contained legacy Silero file.
transcribe_status silero_vad_load_legacy_bin(const char* path, const transcribe_load_params* params,
                                             transcribe_model** out);

}  // namespace transcribe

namespace transcribe::silero_vad {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
extern const transcribe_vad_ops kVadOps;

// The family's descriptor, which the registry lists.
// Voice activity only: the load hook and the role's table.
inline constexpr transcribe_arch kDescriptor{
    .name = "silero_vad",
    .load = &load,
    .vad_ops = &kVadOps,
    .legacy_name = "silero-16k",
    .load_legacy = &silero_vad_load_legacy_bin,
};

}  // namespace transcribe::silero_vad
