// Capability defaults of the Canary-Qwen recognizers, also used by families
// that share their defaults.
#pragma once

struct transcribe_model;

namespace transcribe::canary_qwen {

// 16000 Hz, no timestamps, no translation, feature bit 3; other capability
// fields stay as they are.
void set_capabilities(transcribe_model* model);

}  // namespace transcribe::canary_qwen
