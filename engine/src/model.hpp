// The base of every family's model.
#pragma once

#include "features.hpp"
#include "registry.hpp"
#include "transcribe.h"

#include <ggml-backend.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace transcribe {

class Tokenizer;

// Decoder sizing that some families fill at load and pass to the shared
// decode drivers; no core operation reads it.
struct DecoderBudget {
  uint8_t present = 0;
  int32_t context_length = 0;
  int32_t prompt_reserve = 0;
  int32_t output_reserve = 0;
  double ms_per_audio_token = 0.0;  // audio per encoder output frame
  int64_t kv_values_per_token = 0;
};

}  // namespace transcribe

// A loaded model. Families derive their models from it; the family's own
// fields follow (a family with a tokenizer keeps it as its first field) and
// its destructor releases its weights and backends first.
struct transcribe_model {
  const transcribe_arch* arch = nullptr;
  int32_t roles = 0;  // TRANSCRIBE_ROLE_* bits
  std::string variant;
  // After a GGUF load: exactly the file's string keys.
  std::map<std::string, std::string> metadata;
  std::string backend_name;
  ggml_backend_t primary_backend = nullptr;
  // struct_size unused; the language pointers point into the vectors below.
  transcribe_capabilities caps{};
  uint64_t features = 0;  // bit n = feature n (features.hpp names them)
  transcribe::DecoderBudget budget;
  int64_t load_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> translate_targets;
  std::vector<const char*> translate_target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"

  transcribe_model() = default;
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;
  virtual ~transcribe_model();
  // The model's tokenizer; null for families without one.
  virtual transcribe::Tokenizer* tokenizer() const { return nullptr; }

  // Take the list over (the argument is left empty) and rebuild the
  // capability count and pointer array (null when empty).
  void set_languages(std::vector<std::string>& list);
  void set_translate_targets(std::vector<std::string>& list);
  void set_translation_pairs(std::vector<std::string>& list);

  bool has_feature(unsigned bit) const { return (features & transcribe::feature_bit(bit)) != 0; }
};

namespace transcribe {

// True when the pair list is empty; else false for a null or empty code;
// else whether "source>target" is listed.
bool model_supports_pair(const transcribe_model* model, const char* source, const char* target);

// Asks the descriptor whether a tagged extension of the kind (0 run,
// 1 stream, 2 diarize) is accepted; false without model, descriptor or hook.
bool model_supports_ext(const transcribe_model* model, int32_t kind, uint32_t tag);

}  // namespace transcribe
