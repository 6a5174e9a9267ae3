/*
 * Writes fixed defaults into a model, adding feature bits without clearing those already set; null
 * is ignored.
 */
#include "arch/cohere/set_capabilities.hpp"

#include "model.hpp"

namespace transcribe::cohere {

void set_capabilities(transcribe_model* model) {
  if (model == nullptr) return;
  model->caps.native_sample_rate = 16000;
  model->caps.max_timestamp_kind = 0;
  model->caps.supports_translate = 0;
  model->features |= kFamilyFeatures;
}

}  // namespace transcribe::cohere
