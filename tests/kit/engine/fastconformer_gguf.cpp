/*
 * Fills a GGUF builder with the tensors of a FastConformer encoder: the subsampling front, then
 * each block. Shapes come from the fixture and values from a small seeded generator, so one
 * fixture gives the same tensors on each run. Each tensor takes the next seed in the order of the
 * calls, which ties the values to that order.
 */
#include "kit/engine/fastconformer_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

// Each stage halves the bins, rounding up, or takes half plus one when causal: 16 mels go 8, 4, 2,
// or 9, 5, 3 when causal. The width of the front's output matrix depends on this count.
int64_t fastconformer_freq_bins(int mels, bool causal) {
  int64_t f = mels;
  for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f - 1) / 2 + 1;
  return f;
}

std::vector<float> fastconformer_values(size_t n, uint32_t seed, float scale, float center) {
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  // Zero is a fixed point of the xorshift steps below: from it, each value would come out as
  // center - scale.
  if (state == 0) state = 1;
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder maps to [-1, 1) in steps of 0.0001: 5000 gives -0.5, so scale 0.2 around
    // center 1 gives 0.9.
    v[i] = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

void write_fastconformer(GgufBuilder& b, const FastConformerFixture& f, const std::string& prefix) {
  uint32_t seed = f.seed * 1000u;
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    // The seed goes up before use, so fixture seed 11 starts at 11001. A tensor added or left out
    // shifts the values of those after it, the later blocks included.
    b.tensor_values(prefix + name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  const int64_t C = f.channels, D = f.d_model, F = f.d_ff, K = f.kernel, H = f.heads;
  const int64_t Fp = fastconformer_freq_bins(f.mels, f.causal);
  const ggml_type kt = f.kernel_type, m = f.matrix, v = GGML_TYPE_F32;
  t("pre_encode.conv.0.weight", kt, {3, 3, 1, C}, 0.3f);
  t("pre_encode.conv.0.bias", v, {C}, 0.1f);
  t("pre_encode.conv.2.weight", kt, {3, 3, 1, C}, 0.3f);
  t("pre_encode.conv.2.bias", v, {C}, 0.1f);
  t("pre_encode.conv.3.weight", kt, {1, 1, C, C}, 0.5f);
  t("pre_encode.conv.3.bias", v, {C}, 0.1f);
  t("pre_encode.conv.5.weight", kt, {3, 3, 1, C}, 0.3f);
  t("pre_encode.conv.5.bias", v, {C}, 0.1f);
  t("pre_encode.conv.6.weight", kt, {1, 1, C, C}, 0.5f);
  t("pre_encode.conv.6.bias", v, {C}, 0.1f);
  // Q8_0 packs 32 values to a block, so a row must be a multiple of 32. The default 4 channels by
  // 2 bins give 8, and the matrix falls back to F32. The block matrices have no such fallback:
  // they need d_model and d_ff to be multiples of 32.
  const ggml_type out_type = m == GGML_TYPE_Q8_0 && (C * Fp) % 32 != 0 ? GGML_TYPE_F32 : m;
  t("pre_encode.out.weight", out_type, {C * Fp, D}, 1.0f / std::sqrt(static_cast<float>(C * Fp)));
  t("pre_encode.out.bias", v, {D}, 0.1f);
  // Dividing by the root of the input width keeps a product's size about the same at any width: 16
  // inputs give 0.25.
  const float ws = 1.0f / std::sqrt(static_cast<float>(D)), fs = 1.0f / std::sqrt(static_cast<float>(F));
  char name[96];
  for (int i = 0; i < f.layers; ++i) {
    auto blk = [&](const char* suffix, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
      std::snprintf(name, sizeof name, "blocks.%d.%s", i, suffix);
      t(name, type, std::move(ne), scale, center);
    };
    blk("norm_ff1.weight", v, {D}, 0.2f, 1.0f);
    blk("norm_ff1.bias", v, {D}, 0.1f);
    blk("ff1.linear1.weight", m, {D, F}, ws);
    blk("ff1.linear2.weight", m, {F, D}, fs);
    blk("norm_attn.weight", v, {D}, 0.2f, 1.0f);
    blk("norm_attn.bias", v, {D}, 0.1f);
    blk("attn.linear_q.weight", m, {D, D}, ws);
    blk("attn.linear_k.weight", m, {D, D}, ws);
    blk("attn.linear_v.weight", m, {D, D}, ws);
    blk("attn.linear_out.weight", m, {D, D}, ws);
    blk("attn.linear_pos.weight", m, {D, D}, ws);
    blk("attn.pos_bias_u", v, {D / H, H}, 0.2f);
    blk("attn.pos_bias_v", v, {D / H, H}, 0.2f);
    blk("norm_conv.weight", v, {D}, 0.2f, 1.0f);
    blk("norm_conv.bias", v, {D}, 0.1f);
    blk("conv.pointwise1.weight", kt, {1, D, 2 * D}, ws);
    blk("conv.depthwise.weight", kt, {K, 1, D}, 0.4f);
    blk("conv.pointwise2.weight", kt, {1, D, D}, ws);
    blk("conv.bn.weight", v, {D}, 0.2f, 1.0f);
    blk("conv.bn.bias", v, {D}, 0.1f);
    if (f.batch_norm) {
      blk("conv.bn.running_mean", v, {D}, 0.1f);
      // Variances fall in [0.6, 1.4), above zero because a reader takes their root.
      blk("conv.bn.running_var", v, {D}, 0.4f, 1.0f);
    }
    blk("norm_ff2.weight", v, {D}, 0.2f, 1.0f);
    blk("norm_ff2.bias", v, {D}, 0.1f);
    blk("ff2.linear1.weight", m, {D, F}, ws);
    blk("ff2.linear2.weight", m, {F, D}, fs);
    blk("norm_out.weight", v, {D}, 0.2f, 1.0f);
    blk("norm_out.bias", v, {D}, 0.1f);
    // These come last in the block, so turning biases on leaves the first block's other values as
    // they were.
    if (f.biases) {
      blk("ff1.linear1.bias", v, {F}, 0.1f);
      blk("ff1.linear2.bias", v, {D}, 0.1f);
      blk("attn.linear_q.bias", v, {D}, 0.1f);
      blk("attn.linear_k.bias", v, {D}, 0.1f);
      blk("attn.linear_v.bias", v, {D}, 0.1f);
      blk("attn.linear_out.bias", v, {D}, 0.1f);
      blk("conv.pointwise1.bias", v, {2 * D}, 0.1f);
      blk("conv.depthwise.bias", v, {D}, 0.1f);
      blk("conv.pointwise2.bias", v, {D}, 0.1f);
      blk("ff2.linear1.bias", v, {F}, 0.1f);
      blk("ff2.linear2.bias", v, {D}, 0.1f);
    }
  }
}

}  // namespace testkit
