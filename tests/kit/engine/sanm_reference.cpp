/*
 * Draws seeded weights for a self-attention block and computes the block in plain loops. A layer
 * normalises its input, runs attention with a convolutional memory, normalises again and applies a
 * two-step feed-forward, with residuals around the parts. Activations are flat arrays with
 * channels fastest, then frames, then utterances, and the functions keep no state between calls.
 */
#include "kit/engine/sanm_reference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testkit {
namespace {

using Vec = std::vector<double>;

// A linear congruential generator whose top 24 bits are spread over offset plus or minus scale; a
// state at half range gives offset itself. The state is advanced by reference, so the order of
// calls decides the values.
std::vector<float> uniform(size_t n, uint32_t& state, float scale, float offset = 0.0f) {
  std::vector<float> out(n);
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    v = offset + (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * scale;
  }
  return out;
}

}  // namespace

// The tiny epsilon keeps the root above zero for a constant frame, which then comes out as about
// the bias. x.size() must be a multiple of width.
Vec sanm_reference_norm(const Vec& x, int width, const std::vector<float>& w, const std::vector<float>& b) {
  Vec y(x.size());
  for (size_t f = 0; f < x.size() / static_cast<size_t>(width); ++f) {
    double mean = 0, var = 0;
    for (int i = 0; i < width; ++i) mean += x[f * width + i] / width;
    for (int i = 0; i < width; ++i) var += std::pow(x[f * width + i] - mean, 2) / width;
    for (int i = 0; i < width; ++i)
      y[f * width + i] = (x[f * width + i] - mean) / std::sqrt(var + 1e-12) * w[static_cast<size_t>(i)] +
                         b[static_cast<size_t>(i)];
  }
  return y;
}

namespace {

// W [in, out] times every frame plus bias.
Vec dense(const std::vector<float>& W, const std::vector<float>& b, const Vec& x, int in, int out) {
  const size_t frames = x.size() / static_cast<size_t>(in);
  Vec y(frames * static_cast<size_t>(out));
  for (size_t f = 0; f < frames; ++f)
    for (int o = 0; o < out; ++o) {
      double s = b[static_cast<size_t>(o)];
      for (int i = 0; i < in; ++i) s += W[static_cast<size_t>(o) * in + i] * x[f * in + i];
      y[f * out + o] = s;
    }
  return y;
}

Vec attention(const SanmReferenceWeights& w, const Vec& x, int T, int B, const std::vector<int>& lengths, int in) {
  const int d = w.d, H = w.heads, dh = d / H, K = w.kernel, pad = (K - 1) / 2;
  const Vec qkv = dense(w.qkv_w, w.qkv_b, x, in, 3 * d);
  // Each frame holds queries, keys and values side by side, d numbers each, picked by part 0, 1 or
  // 2. With d = 32, channel 5 of the values is at offset 69.
  auto at = [&](int part, int b, int t, int c) { return qkv[(static_cast<size_t>(b) * T + t) * 3 * d + part * d + c]; };
  Vec out(static_cast<size_t>(d) * T * B);
  for (int b = 0; b < B; ++b) {
    const int len = lengths.empty() ? T : lengths[static_cast<size_t>(b)];
    Vec o(static_cast<size_t>(d) * T, 0.0);
    for (int h = 0; h < H; ++h)
      for (int tq = 0; tq < T; ++tq) {
        std::vector<double> s(static_cast<size_t>(T));
        double top = -std::numeric_limits<double>::infinity();
        for (int tk = 0; tk < T; ++tk) {
          double dot = 0;
          for (int c = 0; c < dh; ++c) dot += at(0, b, tq, h * dh + c) * at(1, b, tk, h * dh + c);
          // A finite floor instead of minus infinity: next to a real score it becomes weight 0,
          // and if len is 0 all scores tie and give 1 / T each, where infinities would yield NaN.
          s[static_cast<size_t>(tk)] = tk < len ? dot / std::sqrt(static_cast<double>(dh)) : -1e300;
          top = std::max(top, s[static_cast<size_t>(tk)]);
        }
        double total = 0;
        for (double& v : s) total += (v = std::exp(v - top));
        for (int tk = 0; tk < T; ++tk)
          for (int c = 0; c < dh; ++c)
            o[static_cast<size_t>(tq) * d + h * dh + c] += s[static_cast<size_t>(tk)] / total * at(2, b, tk, h * dh + c);
      }
    const Vec y = dense(w.out_w, w.out_b, o, d, d);
    for (int t = 0; t < T; ++t)
      for (int c = 0; c < d; ++c) {
        // The memory: the masked values convolved, plus the values.
        double m = at(2, b, t, c);
        // For an odd K the filter is centred: K = 11 gives pad 5, so frame 0 covers -5 to 5 and
        // skips the negative ones. Only these neighbours are masked by len; the frame's own value
        // above is added even in the padding.
        for (int j = 0; j < K; ++j) {
          const int src = t - pad + j;
          if (src < 0 || src >= T || src >= len) continue;
          m += w.fsmn_w[static_cast<size_t>(c) * K + j] * at(2, b, src, c);
        }
        out[(static_cast<size_t>(b) * T + t) * d + c] = y[static_cast<size_t>(t) * d + c] + m;
      }
  }
  return out;
}

}  // namespace

// One generator state runs through all tensors, so adding or reordering a draw changes every later
// weight. Matrices are scaled by one over the root of their input width, which keeps the size of
// the outputs roughly independent of it.
SanmReferenceWeights sanm_random_weights(int W, int d, int d_ff, int heads, int kernel, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 5u;
  SanmReferenceWeights w;
  w.W = W, w.d = d, w.d_ff = d_ff, w.heads = heads, w.kernel = kernel;
  // Widens before multiplying, so that large shapes do not overflow int.
  const auto n = [](int a, int b = 1) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
  w.norm_attn_w = uniform(n(W), s, 0.2f, 1.0f);
  w.norm_attn_b = uniform(n(W), s, 0.1f);
  w.qkv_w = uniform(n(W, 3 * d), s, 1.0f / std::sqrt(static_cast<float>(W)));
  w.qkv_b = uniform(n(3 * d), s, 0.1f);
  w.out_w = uniform(n(d, d), s, 1.0f / std::sqrt(static_cast<float>(d)));
  w.out_b = uniform(n(d), s, 0.1f);
  w.fsmn_w = uniform(n(kernel, d), s, 0.5f);
  w.norm_ffn_w = uniform(n(d), s, 0.2f, 1.0f);
  w.norm_ffn_b = uniform(n(d), s, 0.1f);
  w.fc1_w = uniform(n(d, d_ff), s, 1.0f / std::sqrt(static_cast<float>(d)));
  w.fc1_b = uniform(n(d_ff), s, 0.1f);
  w.fc2_w = uniform(n(d_ff, d), s, 1.0f / std::sqrt(static_cast<float>(d_ff)));
  w.fc2_b = uniform(n(d), s, 0.1f);
  return w;
}

Vec sanm_reference_layer(const SanmReferenceWeights& w, const Vec& x, int T, int B, const std::vector<int>& lengths,
                         bool first) {
  const int in = first ? w.W : w.d;
  Vec a = attention(w, sanm_reference_norm(x, in, w.norm_attn_w, w.norm_attn_b), T, B, lengths, in);
  // The first layer has no residual here, because its input is W wide while the attention output
  // is d wide. The residual after the feed-forward applies to both kinds of layer.
  if (!first)
    for (size_t i = 0; i < a.size(); ++i) a[i] += x[i];
  Vec h = dense(w.fc1_w, w.fc1_b, sanm_reference_norm(a, w.d, w.norm_ffn_w, w.norm_ffn_b), w.d, w.d_ff);
  for (double& v : h) v = std::max(0.0, v);
  const Vec f = dense(w.fc2_w, w.fc2_b, h, w.d_ff, w.d);
  for (size_t i = 0; i < a.size(); ++i) a[i] += f[i];
  return a;
}

}  // namespace testkit
