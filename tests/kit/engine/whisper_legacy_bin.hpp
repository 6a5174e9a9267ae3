// Legacy single-file Whisper models for tests, written from a Whisper GGUF
// builder (whisper_gguf or whisper_scripted_gguf): the header from its keys,
// its mel filters, its vocabulary as raw token bytes, and its tensors under
// the legacy names (conv biases as [1, d]). Every part stays editable so
// that tables of bad files are one line each.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct LegacyBinTensor {
  std::string name;
  int32_t ttype = 0;
  std::vector<int32_t> ne;  // fastest first; n_dims = ne.size()
  std::string payload;
};

// Header field indices, in file order after the magic.
enum LegacyField {
  kBinVocab, kBinAudioCtx, kBinAudioState, kBinAudioHead, kBinAudioLayer, kBinTextCtx,
  kBinTextState, kBinTextHead, kBinTextLayer, kBinMels, kBinFtype
};

struct LegacyBin {
  uint32_t magic = 0x67676D6C;
  int32_t header[11] = {};
  int32_t mel_n_mel = 0;
  int32_t mel_n_fft = 201;
  std::vector<float> filters;
  std::vector<std::string> vocab;
  std::vector<LegacyBinTensor> tensors;

  std::string bytes() const;
  std::filesystem::path write(const std::filesystem::path& path) const;
  // Byte offsets in bytes(): the header field, token k's length field, the
  // record of tensor i, the payload of tensor i.
  size_t field_offset(int field) const { return 4 + 4 * static_cast<size_t>(field); }
  size_t token_offset(size_t k) const;
  size_t tensor_offset(size_t i) const;
  size_t payload_offset(size_t i) const;
  LegacyBinTensor* find(const std::string& name);
};

// The legacy name of a canonical tensor name.
std::string whisper_legacy_name(const std::string& canonical);
LegacyBin whisper_legacy_bin(const GgufBuilder& gguf);

}  // namespace testkit
