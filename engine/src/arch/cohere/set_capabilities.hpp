// The capability defaults that the Cohere family writes into its models,
// also used unchanged by the Moonshine family.
#pragma once

struct transcribe_model;

namespace transcribe::cohere {

// native_sample_rate 16000, max_timestamp_kind 0, supports_translate 0 and
// feature bit 3; every other capability stays as it is.
void set_capabilities(transcribe_model* model);

}  // namespace transcribe::cohere
