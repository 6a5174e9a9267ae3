// A naive double-precision Whisper forward pass over the weights of a
// fixture file, for checking the engine's graphs: convolution stem with
// exact GELU, positions, pre-norm blocks, attention scaled by
// 1/sqrt(head_dim), tied output head, log soft-max.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/operand_rounding.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testkit {

class WhisperReference {
 public:
  // Reads the weights as the file stores them (quantised values included).
  WhisperReference(const GgufBuilder& file, const WhisperFixture& fixture);

  // How the products' operands are rounded: `every` for all linear layers
  // and the convolutions (kF16: weights and activations, as a GPU loads
  // them; kF16Sums: also the sums of narrow weights' products), `steps` for the
  // products of decode() (kQ8Blocks: the activations of a Q8_0 weight's
  // product, as the processor's vector kernels round them). Cross-attention
  // keys and values, computed from the encoder's rows at once, count as
  // encoder products. Exact sums by default.
  void round_operands(OperandRounding every, OperandRounding steps) {
    every_ = every;
    steps_ = steps;
  }

  // mel: frame-major, value of band m in frame t at t * n_mels + m. Result:
  // T_enc rows of d_model values. With `taps`, also the rows at the
  // encoder's dump taps "enc.embed.out" and "enc.block.<i>.out" (the
  // result is "enc.final").
  std::vector<std::vector<double>> encode(const std::vector<float>& mel, int n_frames,
                                          std::map<std::string, std::vector<std::vector<double>>>* taps = nullptr) const;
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
  // `step`: a product of decode() (see round_operands).
  std::vector<double> linear(const std::vector<double>& x, const std::string& weight, const std::string& bias,
                             int out, bool step = false) const;
  // The operands of one product, rounded as round_operands asks.
  std::vector<double> round_input(const std::vector<double>& x, const std::string& weight, bool step) const;
  double weight_value(const std::vector<float>& W, size_t i) const;
  std::vector<double> norm(const std::vector<double>& x, const std::string& weight, const std::string& bias) const;
  Rows attention(const Rows& x, const Rows& src, const std::string& prefix, bool causal, bool step = false) const;
  Rows ffn(const Rows& x, const std::string& prefix, int ffn_dim, bool step = false) const;

  std::map<std::string, std::vector<float>> weights_;
  std::set<std::string> q8_weights_;
  std::set<std::string> narrow_weights_;  // F16 or Q8_0
  OperandRounding every_ = OperandRounding::kNone;
  OperandRounding steps_ = OperandRounding::kNone;
  WhisperFixture fixture_;
  int d_ = 0;
};

double gelu_exact(double x);

}  // namespace testkit
