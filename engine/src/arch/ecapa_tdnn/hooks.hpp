// The hooks of the ECAPA-TDNN family: what the engine's registry puts in its
// descriptor. The registry includes this header and nothing else of the family.
#pragma once

#include "registry.hpp"
#include "transcribe.h"

#include <cstdint>

namespace transcribe::ecapa_tdnn {

transcribe_status load(LoadContext* ctx, const transcribe_load_params* params, transcribe_model** out);
extern const transcribe_langid_ops kLangIdOps;

}  // namespace transcribe::ecapa_tdnn
