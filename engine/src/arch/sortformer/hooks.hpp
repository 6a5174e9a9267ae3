// The hooks of the Sortformer family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::sortformer {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
bool supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag);
extern const transcribe_diarize_ops kDiarizeOps;

// The family's descriptor, which the registry lists.
// Diarization only: the load hook, the extension check and the role's table.
inline constexpr transcribe_arch kDescriptor{
    .name = "sortformer",
    .load = &load,
    .supports_ext = &supports_ext,
    .diarize_ops = &kDiarizeOps,
};

}  // namespace transcribe::sortformer
