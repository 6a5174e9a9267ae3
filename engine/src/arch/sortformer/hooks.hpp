// The hooks of the Sortformer family: what the engine's registry puts in its
// descriptor. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::sortformer {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag);
extern const transcribe_diarize_ops kDiarizeOps;

}  // namespace transcribe::sortformer
