/*
 * Computes one decoder layer with plain loops in double precision, giving expected values to
 * compare an optimized implementation with. The layer runs in two passes: the first normalizes,
 * projects and rotates the queries and keys of each token, the second attends over the stored keys
 * and values and applies the feed-forward branch. Keys and values are returned next to the output,
 * so a cache can be checked too. The weight generator is deterministic per seed and leaves
 * optional weights empty, which the layer reads as absent.
 */
#include "kit/engine/causal_reference.hpp"

#include <cmath>
#include <limits>
#include <random>

namespace testkit {

namespace {

using Vec = std::vector<double>;

// Divides x by its root mean square, then applies the gain w; an empty w means a gain of 1. eps
// sits inside the root and keeps an all-zero input finite. For {3, 4} the mean square is 12.5, so
// the result is about {0.849, 1.131}.
Vec rms(const double* x, int n, const std::vector<float>& w, double eps) {
  double ss = 0.0;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  const double r = 1.0 / std::sqrt(ss / n + eps);
  Vec y(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = x[i] * r * (w.empty() ? 1.0 : w[static_cast<size_t>(i)]);
  return y;
}

// Row o of w holds the weights of output o. With w = {1, 2, 3, 4} and x = {1, 1} the result is {3,
// 7}.
Vec linear(const Vec& x, const std::vector<float>& w, int out) {
  const size_t in = x.size();
  Vec y(static_cast<size_t>(out), 0.0);
  for (size_t o = 0; o < static_cast<size_t>(out); ++o)
    for (size_t i = 0; i < in; ++i) y[o] += static_cast<double>(w[o * in + i]) * x[i];
  return y;
}

// Rotates in place, pairing value i with i + half, not with its neighbour; dim must be even for
// each value to have a partner. For dim 8, base 10000 and pos 3, pair 1 (values 1 and 5) turns by
// 3 * 0.1 = 0.3 radians. Position 0 changes nothing.
void rope_neox(double* head, int dim, int pos, double base) {
  const int half = dim / 2;
  for (int i = 0; i < half; ++i) {
    const double theta = pos * std::pow(base, -2.0 * i / dim);
    // Both values are copied first, since the first assignment overwrites an input of the second.
    const double a = head[i], b = head[i + half];
    head[i] = a * std::cos(theta) - b * std::sin(theta);
    head[i + half] = a * std::sin(theta) + b * std::cos(theta);
  }
}

}  // namespace

// A seed repeats its values within one standard library; the distribution's algorithm is not fixed
// across libraries.
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

CausalRefWeights causal_ref_weights(const CausalRefDims& d, uint32_t seed, bool qk_norm, bool ffn_scale) {
  // Scaling by 1/sqrt(in) keeps the spread of the outputs independent of the input width.
  auto mat = [&](int in, int out, uint32_t s) {
    std::vector<float> v = random_values(static_cast<size_t>(in) * out, seed * 97u + s);
    const float scale = 1.0f / std::sqrt(static_cast<float>(in));
    for (float& x : v) x *= scale;
    return v;
  };
  // Gains lie around 1, from 0.75 to 1.25, so no channel is switched off or flipped.
  auto gain = [&](int n, uint32_t s) {
    std::vector<float> v = random_values(static_cast<size_t>(n), seed * 97u + s);
    for (float& x : v) x = 1.0f + 0.25f * x;
    return v;
  };
  const int q = d.n_head * d.head_dim, kv = d.n_kv_head * d.head_dim;
  CausalRefWeights w;
  w.attn_norm = gain(d.n_embd, 1);
  w.ffn_norm = gain(d.n_embd, 2);
  w.wq = mat(d.n_embd, q, 3);
  w.wk = mat(d.n_embd, kv, 4);
  w.wv = mat(d.n_embd, kv, 5);
  w.wo = mat(q, d.n_embd, 6);
  // Each weight has a fixed seed offset, so switching an optional one on or off leaves the values
  // of the others as they were.
  if (qk_norm) {
    w.q_norm = gain(d.head_dim, 7);
    w.k_norm = gain(d.head_dim, 8);
  }
  w.gate = mat(d.n_embd, d.n_ff, 9);
  w.up = mat(d.n_embd, d.n_ff, 10);
  w.down = mat(d.n_ff, d.n_embd, 11);
  if (ffn_scale) w.ffn_scale = gain(d.n_embd, 12);
  return w;
}

CausalRefResult causal_ref_layer(const CausalRefDims& d, const CausalRefWeights& w, const std::vector<float>& x,
                                 const std::vector<int>& positions) {
  // The explicit vector<double> selects the other overload; widening float to double is exact.
  return causal_ref_layer(d, w, std::vector<double>(x.begin(), x.end()), positions);
}

CausalRefResult causal_ref_layer(const CausalRefDims& d, const CausalRefWeights& w, const std::vector<double>& x,
                                 const std::vector<int>& positions) {
  // The token count comes from positions, so x must hold at least n * n_embd values. No positions
  // give empty results.
  const int n = static_cast<int>(positions.size());
  const size_t E = static_cast<size_t>(d.n_embd), hd = static_cast<size_t>(d.head_dim);
  // Query heads per KV head; n_head must be a multiple of n_kv_head. With 4 and 2, query heads 0
  // and 1 share KV head 0, and heads 2 and 3 share KV head 1.
  const int group = d.n_head / d.n_kv_head;
  const size_t KV = static_cast<size_t>(d.n_kv_head) * hd;
  std::vector<Vec> q(static_cast<size_t>(n)), xs(static_cast<size_t>(n));
  CausalRefResult r;
  r.k.assign(static_cast<size_t>(n) * KV, 0.0);
  r.v.assign(static_cast<size_t>(n) * KV, 0.0);
  for (int t = 0; t < n; ++t) {
    Vec xt(x.begin() + static_cast<ptrdiff_t>(t * E), x.begin() + static_cast<ptrdiff_t>((t + 1) * E));
    // The input before the norm is kept for the residual sum in the second pass.
    xs[static_cast<size_t>(t)] = xt;
    const Vec h = rms(xt.data(), d.n_embd, w.attn_norm, d.eps);
    Vec qt = linear(h, w.wq, d.n_head * d.head_dim);
    Vec kt = linear(h, w.wk, static_cast<int>(KV));
    const Vec vt = linear(h, w.wv, static_cast<int>(KV));
    for (int j = 0; j < d.n_head; ++j) {
      double* head = qt.data() + static_cast<size_t>(j) * hd;
      // The norm runs per head and before the rotation. Its gains differ per channel, so swapping
      // the two steps would change the result.
      if (!w.q_norm.empty()) {
        const Vec nq = rms(head, d.head_dim, w.q_norm, d.eps);
        std::copy(nq.begin(), nq.end(), head);
      }
      rope_neox(head, d.head_dim, positions[static_cast<size_t>(t)], d.rope_base);
    }
    for (int j = 0; j < d.n_kv_head; ++j) {
      double* head = kt.data() + static_cast<size_t>(j) * hd;
      if (!w.k_norm.empty()) {
        const Vec nk = rms(head, d.head_dim, w.k_norm, d.eps);
        std::copy(nk.begin(), nk.end(), head);
      }
      rope_neox(head, d.head_dim, positions[static_cast<size_t>(t)], d.rope_base);
    }
    q[static_cast<size_t>(t)] = qt;
    // Keys are stored after rotation; values are never rotated.
    std::copy(kt.begin(), kt.end(), r.k.begin() + static_cast<ptrdiff_t>(t * KV));
    std::copy(vt.begin(), vt.end(), r.v.begin() + static_cast<ptrdiff_t>(t * KV));
  }
  const double scale = d.attn_scale != 0.0 ? d.attn_scale : 1.0 / std::sqrt(static_cast<double>(d.head_dim));
  r.y.assign(static_cast<size_t>(n) * E, 0.0);
  for (int t = 0; t < n; ++t) {
    Vec attn(static_cast<size_t>(d.n_head) * hd, 0.0);
    for (int j = 0; j < d.n_head; ++j) {
      const size_t kh = static_cast<size_t>(j / group);
      // Only tokens 0..t get a score, which takes the place of a causal mask.
      Vec s(static_cast<size_t>(t + 1));
      double mx = -std::numeric_limits<double>::infinity();
      for (int u = 0; u <= t; ++u) {
        double dot = 0.0;
        for (size_t i = 0; i < hd; ++i)
          dot += q[static_cast<size_t>(t)][static_cast<size_t>(j) * hd + i] * r.k[static_cast<size_t>(u) * KV + kh * hd + i];
        s[static_cast<size_t>(u)] = dot * scale;
        mx = std::max(mx, s[static_cast<size_t>(u)]);
      }
      double sum = 0.0;
      // Subtracting the maximum keeps exp from overflowing and leaves the ratios unchanged. Scores
      // {1000, 998} become {1, 0.135}, so the weights are about 0.881 and 0.119. The largest term
      // is 1, so sum is never zero for finite scores.
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (int u = 0; u <= t; ++u)
        for (size_t i = 0; i < hd; ++i)
          attn[static_cast<size_t>(j) * hd + i] +=
              s[static_cast<size_t>(u)] / sum * r.v[static_cast<size_t>(u) * KV + kh * hd + i];
    }
    const Vec o = linear(attn, w.wo, d.n_embd);
    Vec x1 = xs[static_cast<size_t>(t)];
    for (size_t i = 0; i < E; ++i) x1[i] += d.residual_scale * o[i];
    Vec h2 = rms(x1.data(), d.n_embd, w.ffn_norm, d.eps);
    // This gain acts on the normalized feed-forward input only; the residual x1 stays unscaled.
    if (!w.ffn_scale.empty())
      for (size_t i = 0; i < E; ++i) h2[i] *= w.ffn_scale[i];
    const Vec g = linear(h2, w.gate, d.n_ff);
    const Vec u = linear(h2, w.up, d.n_ff);
    Vec s(static_cast<size_t>(d.n_ff));
    // SiLU of the gate times up: a gate of 0 gives 0, a gate of 1 passes about 0.731 of u.
    for (size_t i = 0; i < s.size(); ++i) s[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
    const Vec dn = linear(s, w.down, d.n_embd);
    // The second residual starts from x1, which already holds the attention branch.
    for (size_t i = 0; i < E; ++i) r.y[static_cast<size_t>(t) * E + i] = x1[i] + d.residual_scale * dn[i];
  }
  return r;
}

}  // namespace testkit
