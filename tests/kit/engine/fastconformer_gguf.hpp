// The FastConformer encoder tensors of a model file (subsampling front and
// blocks, BatchNorm statistics with positive variances), written with
// seeded values into a GGUF builder, for the families built on it.
#pragma once

#include "kit/engine/gguf_builder.hpp"

#include <ggml.h>

#include <cstdint>
#include <string>

namespace testkit {

struct FastConformerFixture {
  int layers = 2;
  int d_model = 16;
  int heads = 2;
  int d_ff = 32;
  int kernel = 3;
  int channels = 4;
  int mels = 16;
  bool causal = false;      // causal subsampling (its frequency width F')
  bool biases = false;      // the blocks' linear biases
  bool batch_norm = true;   // running statistics; else layer norm
  ggml_type matrix = GGML_TYPE_F32;  // F32, F16 or Q8_0
  ggml_type kernel_type = GGML_TYPE_F32;  // F32 or F16
  uint32_t seed = 11;
};

// Frequency bins left after the three stride-2 stages.
int64_t fastconformer_freq_bins(int mels, bool causal);

// Writes "<prefix>pre_encode.*" and "<prefix>blocks.%d.*".
void write_fastconformer(GgufBuilder& b, const FastConformerFixture& f, const std::string& prefix = "enc.");

// Uniform values in [center - scale, center + scale) from a seed.
std::vector<float> fastconformer_values(size_t n, uint32_t seed, float scale, float center = 0.0f);

}  // namespace testkit
