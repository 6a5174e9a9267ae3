/*
 * Takes one mel window through two convolutions, the transformer blocks and the projector, in that
 * order, and records the state after each block so a mismatch can be traced to the first stage
 * that differs. Matrices are flat arrays with one row per frame, and each helper gets its row
 * count and width as arguments. No shape is checked, so the weight vectors must agree with the
 * sizes in VoxtralRefWeights.
 */
#include "kit/engine/voxtral_reference.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {
namespace {

using Mat = std::vector<double>;  // row-major [rows][cols]

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// x [T][in] -> [T][out] with W in ggml order [in, out].
Mat linear(const Mat& x, int T, int in, int out, const std::vector<float>& W, const std::vector<float>* b) {
  Mat y(static_cast<size_t>(T) * out, 0.0);
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < out; ++o) {
      // A null bias counts as zero; the key projection and both projector layers rely on this.
      double s = b != nullptr ? (*b)[o] : 0.0;
      for (int i = 0; i < in; ++i) s += static_cast<double>(W[static_cast<size_t>(o) * in + i]) * x[static_cast<size_t>(t) * in + i];
      y[static_cast<size_t>(t) * out + o] = s;
    }
  return y;
}

// Each row is normalized on its own with the population variance (divided by E). The small term
// under the root keeps a constant row finite: its result is then just the bias.
Mat layer_norm(const Mat& x, int T, int E, const std::vector<float>& w, const std::vector<float>& b) {
  Mat y(x.size());
  for (int t = 0; t < T; ++t) {
    double mean = 0.0, var = 0.0;
    for (int e = 0; e < E; ++e) mean += x[static_cast<size_t>(t) * E + e];
    mean /= E;
    for (int e = 0; e < E; ++e) {
      const double d = x[static_cast<size_t>(t) * E + e] - mean;
      var += d * d;
    }
    var /= E;
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    for (int e = 0; e < E; ++e)
      y[static_cast<size_t>(t) * E + e] = (x[static_cast<size_t>(t) * E + e] - mean) * inv * w[e] + b[e];
  }
  return y;
}

// x [T][cin] -> [T'][cout]; kernel in ggml order [3, cin, cout].
Mat conv(const Mat& x, int T, int cin, int cout, const std::vector<float>& k, const std::vector<float>& b, int stride,
         int& T_out) {
  // One zero of padding on each side and a kernel of 3: stride 1 keeps the length, and stride 2
  // turns T = 200 into 199 / 2 + 1 = 100.
  T_out = (T + 2 - 3) / stride + 1;
  Mat y(static_cast<size_t>(T_out) * cout, 0.0);
  for (int t = 0; t < T_out; ++t)
    for (int o = 0; o < cout; ++o) {
      double s = b[o];
      for (int c = 0; c < cin; ++c)
        for (int j = 0; j < 3; ++j) {
          const int src = t * stride + j - 1;
          // Skipping positions outside the input has the same effect as padding with zeros.
          if (src < 0 || src >= T) continue;
          s += static_cast<double>(k[(static_cast<size_t>(o) * cin + c) * 3 + j]) * x[static_cast<size_t>(src) * cin + c];
        }
      y[static_cast<size_t>(t) * cout + o] = gelu(s);
    }
  return y;
}

}  // namespace

VoxtralRefOutput voxtral_encoder_reference(const VoxtralRefWeights& w, const std::vector<float>& mel) {
  const int M = w.mels;
  const int E = w.d_model;
  const int F = 2 * w.positions;
  // The first convolution reads F * M values without a bounds check, so mel must hold a full
  // window.
  Mat x(mel.begin(), mel.end());
  int T = 0;
  x = conv(x, F, M, E, w.conv0_w, w.conv0_b, 1, T);
  // T is both the input length, passed by value, and the output reference, so overwriting it
  // inside conv does not disturb the loop over the input.
  x = conv(x, T, E, E, w.conv1_w, w.conv1_b, 2, T);
  for (int t = 0; t < T; ++t)
    for (int e = 0; e < E; ++e) x[static_cast<size_t>(t) * E + e] += w.pos_emb[static_cast<size_t>(t) * E + e];
  VoxtralRefOutput out;
  const int H = w.heads;
  const int hd = E / H;
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (const VoxtralRefLayer& l : w.layers) {
    Mat h = layer_norm(x, T, E, l.norm_attn_w, l.norm_attn_b);
    const Mat q = linear(h, T, E, E, l.q_w, &l.q_b);
    const Mat k = linear(h, T, E, E, l.k_w, nullptr);
    const Mat v = linear(h, T, E, E, l.v_w, &l.v_b);
    Mat ctx(static_cast<size_t>(T) * E, 0.0);
    std::vector<double> p(static_cast<size_t>(T));
    for (int head = 0; head < H; ++head)
      for (int i = 0; i < T; ++i) {
        double top = -1e300;
        for (int j = 0; j < T; ++j) {
          double s = 0.0;
          for (int d = 0; d < hd; ++d)
            s += q[static_cast<size_t>(i) * E + head * hd + d] * k[static_cast<size_t>(j) * E + head * hd + d];
          p[j] = s * scale;
          top = std::max(top, p[j]);
        }
        double sum = 0.0;
        // With the largest score subtracted, the top term is exp(0) = 1, so nothing overflows and
        // sum is at least 1.
        for (int j = 0; j < T; ++j) sum += (p[j] = std::exp(p[j] - top));
        for (int j = 0; j < T; ++j)
          for (int d = 0; d < hd; ++d)
            ctx[static_cast<size_t>(i) * E + head * hd + d] += p[j] / sum * v[static_cast<size_t>(j) * E + head * hd + d];
      }
    const Mat a = linear(ctx, T, E, E, l.out_w, &l.out_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += a[i];
    h = layer_norm(x, T, E, l.norm_ffn_w, l.norm_ffn_b);
    Mat f = linear(h, T, E, w.ffn, l.fc1_w, &l.fc1_b);
    for (double& z : f) z = gelu(z);
    const Mat g = linear(f, T, w.ffn, E, l.fc2_w, &l.fc2_b);
    for (size_t i = 0; i < x.size(); ++i) x[i] += g[i];
    // Stores a copy taken after both residual additions, before the next block changes x.
    out.blocks.push_back(x);
  }
  out.enc_out = layer_norm(x, T, E, w.ln_post_w, w.ln_post_b);
  const int X = E * w.downsample;
  const int A = T / w.downsample;
  // Frames lie one after another, so reading the array as A rows of width X stacks them without a
  // copy. With T = 100 and downsample 4, A is 25; frames left over after the last full group are
  // not read.
  Mat y = linear(out.enc_out, A, X, w.hidden, w.proj1_w, nullptr);
  for (double& z : y) z = gelu(z);
  out.proj_out = linear(y, A, w.hidden, w.hidden, w.proj2_w, nullptr);
  return out;
}

}  // namespace testkit
