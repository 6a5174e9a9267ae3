// The hooks of the Silero family: what the engine's registry puts in its
// descriptor. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::silero_vad {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
extern const transcribe_vad_ops kVadOps;

}  // namespace transcribe::silero_vad
