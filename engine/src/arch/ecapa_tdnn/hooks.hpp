// The hooks of the ECAPA-TDNN family: and its descriptor, which the
// engine's registry lists. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::ecapa_tdnn {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
extern const transcribe_langid_ops kLangIdOps;

// The family's descriptor, which the registry lists.
// Language identification only: the load hook and the role's table.
inline constexpr transcribe_arch kDescriptor{
    .name = "ecapa_tdnn",
    .load = &load,
    .langid_ops = &kLangIdOps,
};

}  // namespace transcribe::ecapa_tdnn
