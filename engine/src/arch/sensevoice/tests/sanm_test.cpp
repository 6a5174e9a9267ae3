// SAN-M layers against the double-precision reference: the position table,
// the first and a regular layer, kernel 1, the one-utterance and batch
// memory paths, the pad masks, and flash against the soft-max path.
#include "arch/sensevoice/sanm.hpp"
#include "kit/engine/block_rig.hpp"
#include "kit/engine/sanm_reference.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using testkit::Rig;
using testkit::SanmReferenceWeights;

// Checks the SAN-M graph code against a double-precision reference given the same weights and
// inputs. sanm_random_weights makes the weights, upload copies them into ggml tensors on a Rig,
// run_layer builds and runs one layer there, and scaled turns the largest difference into a
// relative error. upload comes once per rig, before the run_layer calls, which may follow one
// another. The seeds are fixed, so the inputs repeat exactly.
std::vector<float> inputs(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits fit a float exactly and give values from -1 to just under 1: 0 maps to -1
    // and 2^23 to 0.
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  }
  return out;
}

// Shapes are in ggml order, fastest dimension first: qkv_w takes W values in and gives 3 × d out,
// one product for three parts, with the values last.
transcribe::SanmBlockWeights upload(Rig& rig, const SanmReferenceWeights& w, ggml_type matrices) {
  transcribe::SanmBlockWeights b;
  const int64_t W = w.W, d = w.d, f = w.d_ff;
  b.norm_attn_w = rig.weight(GGML_TYPE_F32, {W}, w.norm_attn_w);
  b.norm_attn_b = rig.weight(GGML_TYPE_F32, {W}, w.norm_attn_b);
  b.qkv_w = rig.weight(matrices, {W, 3 * d}, w.qkv_w);
  b.qkv_b = rig.weight(GGML_TYPE_F32, {3 * d}, w.qkv_b);
  b.out_w = rig.weight(matrices, {d, d}, w.out_w);
  b.out_b = rig.weight(GGML_TYPE_F32, {d}, w.out_b);
  b.fsmn_w = rig.weight(matrices == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, {w.kernel, 1, d}, w.fsmn_w);
  b.norm_ffn_w = rig.weight(GGML_TYPE_F32, {d}, w.norm_ffn_w);
  b.norm_ffn_b = rig.weight(GGML_TYPE_F32, {d}, w.norm_ffn_b);
  b.fc1_w = rig.weight(matrices, {d, f}, w.fc1_w);
  b.fc1_b = rig.weight(GGML_TYPE_F32, {f}, w.fc1_b);
  b.fc2_w = rig.weight(matrices, {f, d}, w.fc2_w);
  b.fc2_b = rig.weight(GGML_TYPE_F32, {d}, w.fc2_b);
  rig.commit();
  return b;
}

// One layer over x [W, T, B]; masks from the lengths when given.
std::vector<float> run_layer(Rig& rig, const transcribe::SanmBlockWeights& b, const SanmReferenceWeights& w,
                             const std::vector<float>& x, int T, int B, const std::vector<int>& lengths, bool first,
                             bool flash = true) {
  ggml_context* ctx = rig.begin();
  // The first layer maps W to d. A regular layer takes d, while upload sizes its first norm by W,
  // so its weights need W equal to d.
  const int64_t in = first ? w.W : w.d;
  ggml_tensor* input = B == 1 ? rig.input_f({in, T}, x) : rig.input_f({in, T, B}, x);
  transcribe::SanmAttentionParams p{w.heads, w.d, w.kernel, nullptr, nullptr, flash};
  if (!lengths.empty()) {
    std::vector<float> attn, conv;
    for (int u = 0; u < B; ++u)
      for (int t = 0; t < T; ++t) {
        // The attention mask is added to the scores, so padding gets -1e30 and a soft-max weight
        // of zero; the memory mask is multiplied, so padding gets 0. With lengths {10, 12} and T =
        // 12, frames 10 and 11 of the first utterance are closed.
        attn.push_back(t < lengths[static_cast<size_t>(u)] ? 0.0f : -1e30f);
        conv.push_back(t < lengths[static_cast<size_t>(u)] ? 1.0f : 0.0f);
      }
    p.attn_pad_mask = rig.input_f({T, 1, 1, B}, attn);
    p.conv_pad_mask = rig.input_f({1, T, B}, conv);
    p.allow_flash = false;
  }
  ggml_tensor* y = first ? transcribe::sanm_first_layer(ctx, input, b, p) : transcribe::sanm_layer(ctx, input, b, p);
  rig.run({y});
  return testkit::get_floats(y);
}

double scaled(const std::vector<float>& got, const std::vector<double>& want) {
  // The floor keeps an all-zero reference from dividing by zero. With a largest value of 4, a
  // difference of 0.0002 counts as 0.00005.
  double scale = 1e-6;
  for (double v : want) scale = std::max(scale, std::abs(v));
  return testkit::max_diff(got, want) / scale;
}

TEST(Sanm, PositionTable) {
  std::vector<float> pe;
  transcribe::sanm_position_encoding(pe, 560, 21);
  ASSERT_EQ(pe.size(), size_t{560 * 21});
  // Positions count from 1. A row of 560 holds 280 sines, then 280 cosines, so index 280 is the
  // first cosine and 560 × 20 opens the row of position 21.
  EXPECT_FLOAT_EQ(pe[0], static_cast<float>(std::sin(1.0)));
  EXPECT_FLOAT_EQ(pe[280], static_cast<float>(std::cos(1.0)));
  EXPECT_FLOAT_EQ(pe[560 * 20], static_cast<float>(std::sin(21.0)));
  // The last sine column has the slowest frequency, 1/10000 per position.
  EXPECT_FLOAT_EQ(pe[279], static_cast<float>(std::sin(1e-4)));
  // A depth of 3 leaves a single sine column, and the expected table is zero. pe still holds the
  // larger table, so the call must also shrink it.
  transcribe::sanm_position_encoding(pe, 3, 5);
  EXPECT_EQ(pe, std::vector<float>(15, 0.0f));
  // The odd depth 7 gives 3 sines, 3 cosines and a last column of zeros: indexes 6 and 13 in the
  // two rows.
  transcribe::sanm_position_encoding(pe, 7, 2);
  ASSERT_EQ(pe.size(), 14u);
  EXPECT_EQ(pe[6], 0.0f);
  EXPECT_EQ(pe[13], 0.0f);
  EXPECT_FLOAT_EQ(pe[3], static_cast<float>(std::cos(1.0)));
  transcribe::sanm_position_encoding(pe, 8, 0);
  EXPECT_TRUE(pe.empty());
}

TEST(Sanm, LayersMatchTheReference) {
  struct Case {
    const char* what;
    bool first;
    int W, kernel;
    ggml_type matrices;
    double tolerance;
  };
  // The F16 case has a wider tolerance because its weights are rounded to half precision while the
  // reference uses them unrounded.
  const Case cases[] = {
      {"first layer, input 24 wide", true, 24, 5, GGML_TYPE_F32, 1e-4},
      {"regular layer", false, 16, 3, GGML_TYPE_F32, 1e-4},
      {"regular layer, F16", false, 16, 3, GGML_TYPE_F16, 1e-2},
      {"kernel 1", false, 16, 1, GGML_TYPE_F32, 1e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    const auto w = testkit::sanm_random_weights(c.W, 16, 32, 2, c.kernel, 7);
    const auto b = upload(rig, w, c.matrices);
    const int T = 9;
    const auto x = inputs(static_cast<size_t>(c.W * T), 3);
    const auto got = run_layer(rig, b, w, x, T, 1, {}, c.first);
    const auto want = testkit::sanm_reference_layer(w, std::vector<double>(x.begin(), x.end()), T, 1, {}, c.first);
    EXPECT_LT(scaled(got, want), c.tolerance);
    // The soft-max path gives what flash attention gives.
    const auto slow = run_layer(rig, b, w, x, T, 1, {}, c.first, false);
    EXPECT_LT(scaled(slow, want), c.tolerance);
  }
}

TEST(Sanm, KernelOneMemoryIsValuesTimesTapPlusValues) {
  // With zero output projection and feed-forward the first layer returns
  // the memory alone; kernel 1 makes it V (w + 1) per channel.
  Rig rig;
  auto w = testkit::sanm_random_weights(16, 16, 32, 2, 1, 9);
  // Zero out_w and out_b silence attention, and zero fc2 silences the feed-forward, whose residual
  // passes the memory through. The first layer adds no input back after attention, otherwise x
  // would show in the result.
  std::fill(w.out_w.begin(), w.out_w.end(), 0.0f);
  std::fill(w.out_b.begin(), w.out_b.end(), 0.0f);
  std::fill(w.fc2_w.begin(), w.fc2_w.end(), 0.0f);
  std::fill(w.fc2_b.begin(), w.fc2_b.end(), 0.0f);
  const auto b = upload(rig, w, GGML_TYPE_F32);
  const int T = 5;
  const auto x = inputs(16 * T, 4);
  const auto got = run_layer(rig, b, w, x, T, 1, {}, true);
  // The values: the qkv product's third part over the normalised input.
  std::vector<double> xn(x.begin(), x.end());
  for (int t = 0; t < T; ++t) {
    // Layer norm by hand over the 16 channels of a frame; 1e-12 keeps a constant frame from
    // dividing by zero.
    double mean = 0, var = 0;
    for (int i = 0; i < 16; ++i) mean += xn[t * 16 + i] / 16;
    for (int i = 0; i < 16; ++i) var += std::pow(xn[t * 16 + i] - mean, 2) / 16;
    for (int i = 0; i < 16; ++i)
      xn[t * 16 + i] = (xn[t * 16 + i] - mean) / std::sqrt(var + 1e-12) * w.norm_attn_w[i] + w.norm_attn_b[i];
  }
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < 16; ++c) {
      // The first two parts take outputs 0 to 31, so the values start at 32.
      double v = w.qkv_b[32 + c];
      for (int i = 0; i < 16; ++i) v += w.qkv_w[(32 + c) * 16 + i] * xn[t * 16 + i];
      // The + 1 is the memory's own residual: a value of 2 with a tap of 0.25 gives 2.5.
      EXPECT_NEAR(got[t * 16 + c], v * (w.fsmn_w[c] + 1.0), 1e-4) << t << "," << c;
    }
}

TEST(Sanm, BatchesAndMasks) {
  Rig rig;
  const auto w = testkit::sanm_random_weights(16, 16, 32, 2, 5, 11);
  const auto b = upload(rig, w, GGML_TYPE_F32);
  const int T = 12;
  const auto one = inputs(16 * T, 5);
  // Two equal utterances (the direct depth-wise path) give the single
  // utterance's result (the im2col path).
  const auto single = run_layer(rig, b, w, one, T, 1, {}, false);
  std::vector<float> two = one;
  two.insert(two.end(), one.begin(), one.end());
  const auto pair = run_layer(rig, b, w, two, T, 2, {}, false);
  for (size_t i = 0; i < single.size(); ++i) {
    EXPECT_NEAR(pair[i], single[i], 1e-4) << i;
    EXPECT_NEAR(pair[single.size() + i], single[i], 1e-4) << i;
  }

  // Lengths 10 and 12: the masked batch matches the reference on valid
  // frames, and whatever the padded frames hold never reaches them.
  std::vector<float> batch = inputs(16 * T, 6);
  const auto second = inputs(16 * T, 7);
  batch.insert(batch.end(), second.begin(), second.end());
  const std::vector<int> lengths{10, 12};
  const auto masked = run_layer(rig, b, w, batch, T, 2, lengths, false);
  const auto want = testkit::sanm_reference_layer(w, std::vector<double>(batch.begin(), batch.end()), T, 2, lengths,
                                                  false);
  std::vector<float> garbage = batch;
  for (size_t i = 16 * 10; i < 16 * 12; ++i) garbage[i] = 100.0f;
  const auto masked2 = run_layer(rig, b, w, garbage, T, 2, lengths, false);
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (int u = 0; u < 2; ++u)
    for (int t = 0; t < lengths[static_cast<size_t>(u)]; ++t)
      for (int c = 0; c < 16; ++c) {
        const size_t i = (static_cast<size_t>(u) * T + t) * 16 + c;
        EXPECT_LT(std::abs(masked[i] - want[i]) / scale, 1e-4) << u << "," << t << "," << c;
        // Exact equality, because a closed frame must have no influence at all, not merely a small
        // one.
        EXPECT_EQ(masked2[i], masked[i]) << u << "," << t << "," << c;
      }
  // The first utterance alone, unmasked over its own 10 frames.
  const std::vector<float> alone(batch.begin(), batch.begin() + 16 * 10);
  // This run uses flash attention and the one-utterance memory path, the masked one neither, so
  // they agree within a tolerance.
  const auto own = run_layer(rig, b, w, alone, 10, 1, {}, false);
  for (size_t i = 0; i < own.size(); ++i) EXPECT_NEAR(masked[i], own[i], 1e-4) << i;
}

}  // namespace
