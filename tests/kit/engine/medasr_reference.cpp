/*
 * Runs the MedASR encoder in plain loops, from features to logits. Subsampling shortens the
 * sequence, the blocks keep its length, and a final norm and projection give one row of class
 * scores per remaining frame. Weights are read as floats in ggml order and the sums are taken in
 * double. The feed-forward, attention and convolution steps each normalise their input first, and
 * their results are added back with the fixture's weights or a plain sum.
 */
#include "kit/engine/medasr_reference.hpp"

#include <cmath>

namespace testkit {
namespace {

double silu(double v) { return v / (1.0 + std::exp(-v)); }

Rows relu(Rows x) {
  for (auto& row : x)
    for (double& v : row) v = v > 0.0 ? v : 0.0;
  return x;
}

// kernel [K, C_in, C_out], valid, stride 2.
Rows conv_stride2(const Rows& x, const std::vector<float>& w, const std::vector<float>& b, int K, int C_out) {
  // Without padding, only windows that fit produce a frame: 7 frames with K = 3 give 3, and fewer
  // than K give none.
  const int T_in = static_cast<int>(x.size());
  const int C_in = T_in > 0 ? static_cast<int>(x[0].size()) : 0;
  const int T = T_in >= K ? (T_in - K) / 2 + 1 : 0;
  Rows y(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(C_out), 0.0));
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < C_out; ++o) {
      // The kernel index runs over taps fastest, then input channels, then output channels,
      // matching the [K, C_in, C_out] layout.
      double s = b[static_cast<size_t>(o)];
      for (int c = 0; c < C_in; ++c)
        for (int k = 0; k < K; ++k)
          s += static_cast<double>(w[(static_cast<size_t>(o) * C_in + c) * K + k]) *
               x[static_cast<size_t>(2 * t + k)][static_cast<size_t>(c)];
      y[static_cast<size_t>(t)][static_cast<size_t>(o)] = s;
    }
  return y;
}

Rows ffn(const Rows& x, const std::vector<float>& g, const std::vector<float>& up, const std::vector<float>& down,
         int I, int H) {
  Rows h = ref_linear(ref_layer_norm(x, g, {}), up, {}, I);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  return ref_linear(h, down, {}, H);
}

Rows weighted(const Rows& a, double wa, const Rows& b, double wb) {
  Rows y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t c = 0; c < y[t].size(); ++c) y[t][c] = wa * a[t][c] + wb * b[t][c];
  return y;
}

// Rotates component i of a head together with component i + d / 2, by an angle proportional to the
// frame index. With d = 8 and theta = 10000, pair (0, 4) turns by t and pair (1, 5) by 0.1 * t.
void rotate(Rows& x, int heads, int d, double theta) {
  const int half = d / 2;
  for (size_t t = 0; t < x.size(); ++t)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < half; ++i) {
        const double angle = static_cast<double>(t) * std::pow(theta, -2.0 * i / d);
        double& a = x[t][static_cast<size_t>(h * d + i)];
        double& b = x[t][static_cast<size_t>(h * d + i + half)];
        // Both new values need both old ones, and a and b are references into the row.
        const double a0 = a, b0 = b;
        a = a0 * std::cos(angle) - b0 * std::sin(angle);
        b = a0 * std::sin(angle) + b0 * std::cos(angle);
      }
}

// Each frame attends to the whole sequence, with no mask. Only queries and keys are rotated, so
// position affects the attention weights but not the values being mixed.
Rows attention(const MedAsrFixture& f, const MedAsrKitBlock& b, const Rows& x) {
  const int H = f.hidden, heads = f.n_heads, d = H / heads, T = static_cast<int>(x.size());
  Rows q = ref_linear(x, b.q, {}, H), k = ref_linear(x, b.k, {}, H);
  const Rows v = ref_linear(x, b.v, {}, H);
  rotate(q, heads, d, f.rope_theta);
  rotate(k, heads, d, f.rope_theta);
  Rows o(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(H), 0.0));
  const double scale = 1.0 / std::sqrt(static_cast<double>(d));
  for (int h = 0; h < heads; ++h)
    for (int i = 0; i < T; ++i) {
      std::vector<double> s(static_cast<size_t>(T));
      double top = -1e300;
      for (int j = 0; j < T; ++j) {
        double dot = 0.0;
        for (int c = 0; c < d; ++c) dot += q[static_cast<size_t>(i)][static_cast<size_t>(h * d + c)] * k[static_cast<size_t>(j)][static_cast<size_t>(h * d + c)];
        s[static_cast<size_t>(j)] = dot * scale;
        top = std::max(top, s[static_cast<size_t>(j)]);
      }
      double sum = 0.0;
      // Subtracting the largest score leaves the softmax unchanged and makes the largest exponent
      // 0, so exp cannot overflow and the sum is at least 1.
      for (double& e : s) sum += (e = std::exp(e - top));
      for (int j = 0; j < T; ++j)
        for (int c = 0; c < d; ++c)
          o[static_cast<size_t>(i)][static_cast<size_t>(h * d + c)] +=
              s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>(j)][static_cast<size_t>(h * d + c)];
    }
  return ref_linear(o, b.o, {}, H);
}

}  // namespace

// Rewrites (x - mean) / sqrt(var + 1e-5) * w + b as x * scale + shift. With w = 2, b = 1, mean = 3
// and var = 4, scale is about 1 and shift about -2.
void medasr_ref_fold(const MedAsrKitBlock& b, std::vector<float>& scale, std::vector<float>& shift) {
  scale.resize(b.bn_w.size());
  shift.resize(b.bn_w.size());
  for (size_t c = 0; c < b.bn_w.size(); ++c) {
    scale[c] = b.bn_w[c] / std::sqrt(b.bn_var[c] + 1e-5f);
    shift[c] = b.bn_b[c] - b.bn_mean[c] * scale[c];
  }
}

// With a kernel of 3, 100 frames become 49 and then 24. The last projection has no relu after it.
Rows medasr_ref_subsampling(const MedAsrFixture& f, const MedAsrKitWeights& w, const Rows& features) {
  Rows x = relu(ref_linear(features, w.dense0_w, w.dense0_b, f.hidden));
  x = relu(conv_stride2(x, w.conv0_w, w.conv0_b, f.sub_kernel, f.hidden));
  x = relu(conv_stride2(x, w.conv1_w, w.conv1_b, f.sub_kernel, f.sub_channels));
  return ref_linear(x, w.dense1_w, w.dense1_b, f.hidden);
}

Rows medasr_ref_block(const MedAsrFixture& f, const MedAsrKitBlock& b, const Rows& x) {
  const int H = f.hidden, I = f.intermediate;
  const Rows x1 = weighted(x, f.ff_w0, ffn(x, b.norm_ff1, b.ff1_up, b.ff1_down, I, H), f.ff_w1);
  const Rows a = attention(f, b, ref_layer_norm(x1, b.norm_attn, {}));
  const Rows x2 = weighted(x1, 1.0, a, 1.0);
  ConformerRefDims dims;
  dims.d_model = H;
  dims.n_head = f.n_heads;
  dims.d_ff = I;
  dims.kernel = f.conv_kernel;
  ConformerRefWeights cw;
  cw.slot[kPw1W] = b.pw1;
  cw.slot[kDwW] = b.dw;
  cw.slot[kPw2W] = b.pw2;
  medasr_ref_fold(b, cw.slot[kBnScale], cw.slot[kBnShift]);
  ConvRef conv;
  // The two pads add up to kernel - 1, which preserves the frame count that the residual sum below
  // relies on. Kernel 31 gives 15 and 15; an even kernel puts the extra frame on the right.
  conv.pad_left = (f.conv_kernel - 1) / 2;
  conv.pad_right = f.conv_kernel - 1 - conv.pad_left;
  const Rows c = ref_conv_module(dims, cw, ref_layer_norm(x2, b.norm_conv, {}), conv);
  const Rows x3 = weighted(x2, f.conv_w0, c, f.conv_w1);
  const Rows x4 = weighted(x3, f.ff_w0, ffn(x3, b.norm_ff2, b.ff2_up, b.ff2_down, I, H), f.ff_w1);
  return ref_layer_norm(x4, b.norm_post, {});
}

Rows medasr_ref_logits(const MedAsrFixture& f, const MedAsrKitWeights& w, const Rows& features) {
  Rows x = medasr_ref_subsampling(f, w, features);
  for (const MedAsrKitBlock& b : w.blocks) x = medasr_ref_block(f, b, x);
  return ref_linear(ref_layer_norm(x, w.out_norm, {}), w.ctc_w, w.ctc_b, f.vocab);
}

}  // namespace testkit
