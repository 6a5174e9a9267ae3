/*
 * Stamps the family's fixed capability values onto a model record; feature bits are OR-ed in, so
 * earlier ones survive.
 */
#include "arch/canary_qwen/capabilities.hpp"

#include "model.hpp"

#include <cstdint>

namespace transcribe::canary_qwen {

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->features |= kFamilyFeatures;
}

}  // namespace transcribe::canary_qwen
