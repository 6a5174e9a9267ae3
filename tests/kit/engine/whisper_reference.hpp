// A naive double-precision Whisper forward pass over the weights of a
// fixture file, for checking the engine's graphs: convolution stem with
// exact GELU, positions, pre-norm blocks, attention scaled by
// 1/sqrt(head_dim), tied output head, log soft-max.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

class WhisperReference {
 public:
  // Reads the weights as the file stores them (quantised values included).
  WhisperReference(const GgufBuilder& file, const WhisperFixture& fixture);

  // mel: frame-major, value of band m in frame t at t * n_mels + m. Result:
  // T_enc rows of d_model values.
  std::vector<std::vector<double>> encode(const std::vector<float>& mel, int n_frames) const;
  // The cross-attention keys and values of decoder layer l for the encoder
  // states (T_enc rows of d_model).
  std::vector<std::vector<double>> cross_k(int layer, const std::vector<std::vector<double>>& enc) const;
  std::vector<std::vector<double>> cross_v(int layer, const std::vector<std::vector<double>>& enc) const;
  // Log soft-max rows (one per token) of the causal decoder over `tokens`
  // at positions 0.. against the encoder states.
  std::vector<std::vector<double>> decode(const std::vector<int>& tokens,
                                          const std::vector<std::vector<double>>& enc, bool log_softmax = true) const;

  int d_model() const { return d_; }

 private:
  using Rows = std::vector<std::vector<double>>;
  const std::vector<float>& w(const std::string& name) const;
  std::string layer_name(const char* pattern, int layer) const;
  std::vector<double> linear(const std::vector<double>& x, const std::string& weight, const std::string& bias,
                             int out) const;
  std::vector<double> norm(const std::vector<double>& x, const std::string& weight, const std::string& bias) const;
  Rows attention(const Rows& x, const Rows& src, const std::string& prefix, bool causal) const;
  Rows ffn(const Rows& x, const std::string& prefix, int ffn_dim) const;

  std::map<std::string, std::vector<float>> weights_;
  WhisperFixture fixture_;
  int d_ = 0;
};

double gelu_exact(double x);

}  // namespace testkit
