// Whisper models in the older single-file format (a fixed header, the mel
// filters, the vocabulary and the tensors, little-endian): parsed, bound to
// the canonical tensor names and loaded into an ordinary WhisperModel.
#pragma once

#include "arch/whisper/whisper.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

struct WhisperBinTensor {
  std::string name;
  int32_t type = 0;
  int32_t n_dims = 0;
  std::array<int64_t, 4> ne{1, 1, 1, 1};
  uint64_t offset = 0;  // absolute position of the payload
  uint64_t nbytes = 0;
};

struct WhisperBinFile {
  std::string path;
  int32_t n_vocab = 0;
  int32_t n_audio_ctx = 0;
  int32_t n_audio_state = 0;
  int32_t n_audio_head = 0;
  int32_t n_audio_layer = 0;
  int32_t n_text_ctx = 0;
  int32_t n_text_state = 0;
  int32_t n_text_head = 0;
  int32_t n_text_layer = 0;
  int32_t n_mels = 0;
  int32_t ftype = 0;
  bool multilingual = false;
  int32_t n_languages = 0;
  int32_t mel_n_mel = 0;
  int32_t mel_n_fft = 0;
  std::vector<float> mel_filters;  // n_mel rows of 201
  std::vector<std::string> vocab;  // token bytes, in id order
  std::vector<WhisperBinTensor> tensors;
};

struct WhisperBinStreamSlot {
  ggml_tensor* tensor = nullptr;
  uint64_t offset = 0;
  uint64_t nbytes = 0;
};

// Parses the file (no tensor data is read): 0, 1, 3, 4 or 5.
transcribe_status whisper_read_legacy_bin(const char* path, WhisperBinFile& file);
void whisper_legacy_frontend_config(const WhisperBinFile& file, whisper::WhisperHParams& hp);
transcribe_status whisper_legacy_special_tokens(whisper::WhisperModel& model, const WhisperBinFile& file);
void whisper_legacy_languages(whisper::WhisperModel& model, const WhisperBinFile& file);
transcribe_status whisper_bind_legacy_tensors(const WhisperBinFile& file, const whisper::WhisperHParams& hp,
                                              ggml_context* ctx, std::vector<WhisperBinStreamSlot>& slots);
transcribe_status whisper_read_legacy_tensor_data(const WhisperBinFile& file,
                                                  const std::vector<WhisperBinStreamSlot>& slots, const char* tag);

// The language codes of the format, in token order.
const std::array<const char*, 100>& whisper_legacy_language_codes();
// The periodic Hann window of n values, computed in double precision.
std::vector<float> whisper_periodic_hann(int n);

}  // namespace transcribe
