// A naive double-precision Moonshine forward pass over the weights of a
// fixture file, for checking the engine's graphs: the stem (convolution,
// tanh, whole-utterance GroupNorm, exact GELU), the rotary encoder layers,
// and the decoder (embedding, causal rotary self-attention,
// cross-attention, the gated SiLU feed-forward, final norm, tied head,
// log soft-max). The decoder part takes its tensor names from a prefix so
// that the streaming family's fixture can use it too.
#pragma once

#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <map>
#include <string>
#include <vector>

namespace testkit {

// Rows of values: frame-major (row t holds the d values of frame t).
using RefRows = std::vector<std::vector<double>>;

// Adjacent-pair rotation of the first r values of each head (ggml's
// default rope mode) at position p.
void rope_adjacent(std::vector<double>& head, int r, int p, double theta);

struct MoonshineRefEncoder {
  RefRows conv1, groupnorm, conv2, conv3;
  std::vector<RefRows> blocks;
  RefRows final_out;
};

class MoonshineReference {
 public:
  // Reads the weights as the file stores them (quantised values included).
  MoonshineReference(const GgufBuilder& file, const MoonshineFixture& fixture);

  MoonshineRefEncoder encode(const std::vector<float>& samples) const;
  // The cross keys / values of decoder layer l for the encoder frames.
  RefRows cross_k(int layer, const RefRows& enc) const;
  RefRows cross_v(int layer, const RefRows& enc) const;
  // Log soft-max rows of the causal decoder over `tokens` at positions 0..
  // against the encoder frames; `keys` receives, per layer, the rotated
  // self-attention keys of every position when not null.
  RefRows decode(const std::vector<int>& tokens, const RefRows& enc, std::vector<RefRows>* keys = nullptr) const;
  // The output head's tensor: the tied embedding unless set (the streaming
  // family's "dec.lm_head.weight").
  void set_head(std::string name) { head_ = std::move(name); }

 private:
  const std::vector<float>& w(const std::string& name) const;
  std::string name(const char* pattern, int layer) const;
  std::vector<double> linear(const std::vector<double>& x, const std::string& weight, const std::string& bias,
                             int out) const;
  std::vector<double> norm(const std::vector<double>& x, const std::string& weight) const;
  RefRows attention(const RefRows& q_in, const RefRows& kv_in, const std::string& prefix, bool causal, bool rotary,
                    int h, int hd, double factor, RefRows* keys) const;

  std::map<std::string, std::vector<float>> weights_;
  MoonshineFixture fixture_;
  std::string head_ = "dec.token_embd.weight";
};

}  // namespace testkit
