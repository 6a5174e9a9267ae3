/*
 * Computes a slow, plain reference of the speech encoder and the chat decoder, reading the weights
 * by name from a builder. Feature chunks go through three strided convolutions and a projection to
 * give flat token rows; the transformer stage takes those rows, adds positions, runs its blocks
 * and projects each token to its output width. The decoder takes such rows as floats, puts them in
 * place of prompt embeddings and runs the causal layers up to the logits. The matrix and
 * convolution products of the encoder pass through one operand rounding, while its attention dot
 * products stay in full double precision.
 */
#include "kit/engine/qwen3_asr_reference.hpp"

#include "kit/engine/operand_rounding.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace testkit {
namespace {

using Vec = std::vector<double>;

// Widens the stored floats to double, so a weight enters the arithmetic with the rounding of its
// storage type already applied.
Vec values(const GgufBuilder& b, const std::string& name) {
  const std::vector<float> v = b.stored_values(name);
  return Vec(v.begin(), v.end());
}

// The exact erf form, not the tanh approximation; the two differ by more than double rounding.
double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// y = W x + bias for W of [in, out] (input fastest).
// A product's operand as the reference's rounding takes it.
double operand(double v) { return reference_product_rounding() == OperandRounding::kF16 ? round_f16(v) : v; }

// The output width is not passed in: it is the weight count divided by x.size(), so x must be
// non-empty and exactly one input row. A weight of 2048 values with 32 inputs gives 64 outputs. An
// empty bias name means no bias.
Vec linear(const GgufBuilder& b, const std::string& w, const std::string& bias, const Vec& x) {
  const Vec W = values(b, w);
  const size_t in = x.size();
  const size_t out = W.size() / in;
  Vec y(out, 0.0);
  for (size_t o = 0; o < out; ++o)
    for (size_t i = 0; i < in; ++i) y[o] += operand(W[o * in + i]) * operand(x[i]);
  if (!bias.empty()) {
    const Vec B = values(b, bias);
    for (size_t o = 0; o < out; ++o) y[o] += B[o];
  }
  return y;
}

// The variance divides by n, not n - 1, and 1e-5 sits inside the root, so a constant row divides
// by a non-zero number.
Vec layer_norm(const GgufBuilder& b, const std::string& prefix, const Vec& x) {
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= static_cast<double>(x.size());
  double var = 0.0;
  for (double v : x) var += (v - mean) * (v - mean);
  var /= static_cast<double>(x.size());
  const Vec w = values(b, prefix + ".weight");
  const Vec bias = values(b, prefix + ".bias");
  Vec y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + bias[i];
  return y;
}

// Output length of a convolution with kernel 3, stride 2 and padding 1, which is half rounded up:
// 8 gives 4, 5 gives 3.
int after(int n) { return (n + 1) / 2; }

}  // namespace

// Each chunk is convolved by itself, so no context crosses a chunk border. With the default
// fixture a 16 x 8 block shrinks to 8 x 4, 4 x 2 and 2 x 1: one token per chunk, made from 4
// channels x 2 rows = 8 features.
std::vector<double> qwen3_ref_subsample(const GgufBuilder& b, const Qwen3AsrFixture& f, const std::vector<float>& chunks,
                                        int n_chunks) {
  const int W0 = 2 * f.n_window;
  const int H0 = f.mel_bins;
  const int DH = f.downsample_hidden;
  const int D = f.enc_d_model;
  std::vector<double> out;
  for (int c = 0; c < n_chunks; ++c) {
    // x[ch][h][w]
    int C = 1;
    int Hh = H0;
    int Ww = W0;
    Vec x(chunks.begin() + static_cast<ptrdiff_t>(c) * H0 * W0, chunks.begin() + static_cast<ptrdiff_t>(c + 1) * H0 * W0);
    for (int layer = 0; layer < 3; ++layer) {
      const Vec k = values(b, fmt("enc.conv.%d.weight", layer));
      const Vec bias = values(b, fmt("enc.conv.%d.bias", layer));
      const int Ho = after(Hh);
      const int Wo = after(Ww);
      Vec y(static_cast<size_t>(DH) * Ho * Wo, 0.0);
      for (int co = 0; co < DH; ++co)
        for (int oy = 0; oy < Ho; ++oy)
          for (int ox = 0; ox < Wo; ++ox) {
            double s = bias[static_cast<size_t>(co)];
            for (int ci = 0; ci < C; ++ci)
              for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx) {
                  // The window starts one cell before the stride position. At oy = 0, ky = 0 this
                  // gives -1, which is skipped below and so counts as zero padding.
                  const int iy = oy * 2 - 1 + ky;
                  const int ix = ox * 2 - 1 + kx;
                  if (iy < 0 || iy >= Hh || ix < 0 || ix >= Ww) continue;
                  // The kernel is stored with kx fastest, then ky, input channel and output
                  // channel. C is 1 in the first layer and DH afterwards, so the stride over
                  // output channels changes with it.
                  s += operand(k[static_cast<size_t>(kx + 3 * (ky + 3 * (ci + C * co)))]) *
                       operand(x[(static_cast<size_t>(ci) * Hh + iy) * Ww + ix]);
                }
            y[(static_cast<size_t>(co) * Ho + oy) * Wo + ox] = gelu(s);
          }
      x = std::move(y);
      C = DH;
      Hh = Ho;
      Ww = Wo;
    }
    // Each remaining time column becomes one token. Its features are ordered by channel first,
    // then by mel row, and the projection weights depend on that order.
    for (int t = 0; t < Ww; ++t) {
      Vec feat(static_cast<size_t>(DH) * Hh);
      for (int ch = 0; ch < DH; ++ch)
        for (int hy = 0; hy < Hh; ++hy)
          feat[static_cast<size_t>(ch) * Hh + hy] = x[(static_cast<size_t>(ch) * Hh + hy) * Ww + t];
      const Vec y = linear(b, "enc.conv_out.weight", "", feat);
      out.insert(out.end(), y.begin(), y.begin() + D);
    }
  }
  return out;
}

std::vector<double> qwen3_ref_transformer(const GgufBuilder& b, const Qwen3AsrFixture& f,
                                          const std::vector<double>& conv, int n_chunks, int valid_tokens) {
  const int D = f.enc_d_model;
  // Must follow the same three halvings as the convolution stage, or the rows of conv are
  // misindexed. A window of 4 gives 8 frames and 1 token, a window of 50 gives 100, 50, 25 and 13.
  const int P = after(after(after(2 * f.n_window)));
  const int H = f.enc_heads;
  const int hd = D / H;
  // Rows are taken in chunk order until valid_tokens is reached, which drops the tail tokens that
  // come from padding.
  std::vector<Vec> x;
  for (int c = 0; c < n_chunks; ++c)
    for (int p = 0; p < P && static_cast<int>(x.size()) < valid_tokens; ++p) {
      Vec row(static_cast<size_t>(D));
      const int n = D / 2;
      for (int j = 0; j < n; ++j) {
        // The position p restarts at 0 in every chunk. Dividing by n - 1 makes the last angle p /
        // 10000: with D = 32, j runs from 0 to 15. D must be at least 4, since n = 1 divides by
        // zero.
        const double angle = p * std::exp(-j * std::log(10000.0) / (n - 1));
        row[static_cast<size_t>(j)] = conv[(static_cast<size_t>(c) * P + p) * D + j] + std::sin(angle);
        row[static_cast<size_t>(n + j)] = conv[(static_cast<size_t>(c) * P + p) * D + n + j] + std::cos(angle);
      }
      x.push_back(row);
    }
  const size_t T = x.size();
  for (int l = 0; l < f.enc_layers; ++l) {
    const std::string pre = fmt("enc.blocks.%d.", l);
    // Queries, keys and values of all tokens are computed before any row changes, because the next
    // loop updates x in place and later tokens must still see the layer's input.
    std::vector<Vec> q(T), k(T), v(T);
    for (size_t t = 0; t < T; ++t) {
      const Vec h = layer_norm(b, pre + "norm_attn", x[t]);
      q[t] = linear(b, pre + "attn.q.weight", pre + "attn.q.bias", h);
      k[t] = linear(b, pre + "attn.k.weight", pre + "attn.k.bias", h);
      v[t] = linear(b, pre + "attn.v.weight", pre + "attn.v.bias", h);
    }
    for (size_t t = 0; t < T; ++t) {
      Vec a(static_cast<size_t>(D), 0.0);
      for (int j = 0; j < H; ++j) {
        Vec s(T);
        // Subtracting the largest score before exp keeps the exponentials at or below 1. There is
        // no mask, so tokens attend across chunk borders.
        double mx = -std::numeric_limits<double>::infinity();
        for (size_t u = 0; u < T; ++u) {
          double dot = 0.0;
          for (int i = 0; i < hd; ++i) dot += q[t][static_cast<size_t>(j * hd + i)] * k[u][static_cast<size_t>(j * hd + i)];
          s[u] = dot / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, s[u]);
        }
        double sum = 0.0;
        for (double& e : s) sum += (e = std::exp(e - mx));
        for (size_t u = 0; u < T; ++u)
          for (int i = 0; i < hd; ++i) a[static_cast<size_t>(j * hd + i)] += s[u] / sum * v[u][static_cast<size_t>(j * hd + i)];
      }
      const Vec o = linear(b, pre + "attn.out.weight", pre + "attn.out.bias", a);
      for (size_t i = 0; i < o.size(); ++i) x[t][i] += o[i];
      Vec h = layer_norm(b, pre + "norm_ffn", x[t]);
      h = linear(b, pre + "ffn.fc1.weight", pre + "ffn.fc1.bias", h);
      for (double& e : h) e = gelu(e);
      const Vec y = linear(b, pre + "ffn.fc2.weight", pre + "ffn.fc2.bias", h);
      for (size_t i = 0; i < y.size(); ++i) x[t][i] += y[i];
    }
  }
  std::vector<double> out;
  for (size_t t = 0; t < T; ++t) {
    Vec h = layer_norm(b, "enc.ln_post", x[t]);
    h = linear(b, "enc.proj1.weight", "enc.proj1.bias", h);
    for (double& e : h) e = gelu(e);
    const Vec y = linear(b, "enc.proj2.weight", "enc.proj2.bias", h);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// ids spans the whole prompt, audio places included, though the ids there are never looked up. It
// must not be empty, because the logits come from the last position.
Qwen3RefDecode qwen3_ref_decode(const GgufBuilder& b, const Qwen3AsrFixture& f, const std::vector<int32_t>& ids,
                                const std::vector<float>& audio, int prefix_len, const char* layer_format) {
  const int h = f.hidden;
  const std::vector<float> embd = b.stored_values("dec.token_embd.weight");
  const int T = static_cast<int>(ids.size());
  const int T_audio = static_cast<int>(audio.size()) / h;
  std::vector<float> x(static_cast<size_t>(T) * h);
  for (int t = 0; t < T; ++t) {
    // With prefix_len 3 and two audio rows, positions 3 and 4 take audio rows 0 and 1, and
    // position 5 returns to the embedding of ids[5].
    const bool is_audio = t >= prefix_len && t < prefix_len + T_audio;
    for (int i = 0; i < h; ++i)
      x[static_cast<size_t>(t) * h + i] = is_audio ? audio[static_cast<size_t>(t - prefix_len) * h + i]
                                                   : embd[static_cast<size_t>(ids[static_cast<size_t>(t)]) * h + i];
  }
  CausalRefDims d;
  d.n_embd = h;
  d.n_head = f.dec_heads;
  d.n_kv_head = f.kv_heads;
  d.head_dim = f.head_dim;
  d.n_ff = f.ffn;
  d.eps = f.rms_eps;
  d.rope_base = f.rope_theta;
  std::vector<int> positions(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
  Qwen3RefDecode r;
  for (int l = 0; l < f.dec_layers; ++l) {
    // layer_format needs exactly one %d. It changes the layer tensors alone; the embedding table
    // and the output norm keep their fixed names.
    const std::string pre = fmt(layer_format, l);
    CausalRefWeights w;
    w.attn_norm = b.stored_values(pre + "norm_attn.weight");
    w.ffn_norm = b.stored_values(pre + "norm_ffn.weight");
    w.wq = b.stored_values(pre + "attn.q.weight");
    w.wk = b.stored_values(pre + "attn.k.weight");
    w.wv = b.stored_values(pre + "attn.v.weight");
    w.wo = b.stored_values(pre + "attn.o.weight");
    w.q_norm = b.stored_values(pre + "attn.q_norm.weight");
    w.k_norm = b.stored_values(pre + "attn.k_norm.weight");
    w.gate = b.stored_values(pre + "ffn.gate.weight");
    w.up = b.stored_values(pre + "ffn.up.weight");
    w.down = b.stored_values(pre + "ffn.down.weight");
    const CausalRefResult y = causal_ref_layer(d, w, x, positions);
    r.keys.push_back(y.k);
    // The state between layers is held as floats, so every layer starts from float inputs.
    x.assign(y.y.begin(), y.y.end());
  }
  const std::vector<float> norm = b.stored_values("dec.output_norm.weight");
  const size_t last = static_cast<size_t>(T - 1) * h;
  double ss = 0.0;
  for (int i = 0; i < h; ++i) ss += static_cast<double>(x[last + i]) * x[last + i];
  // RMS norm: no mean is subtracted and the epsilon is added inside the root. Only the last row is
  // needed for the next token.
  const double scale = 1.0 / std::sqrt(ss / h + f.rms_eps);
  std::vector<double> y(static_cast<size_t>(h));
  for (int i = 0; i < h; ++i) y[static_cast<size_t>(i)] = x[last + i] * scale * norm[static_cast<size_t>(i)];
  // The embedding table doubles as the output matrix, so the logit count is its row count, padding
  // pieces included.
  const int V = static_cast<int>(embd.size()) / h;
  r.logits.assign(static_cast<size_t>(V), 0.0);
  for (int v = 0; v < V; ++v)
    for (int i = 0; i < h; ++i) r.logits[static_cast<size_t>(v)] += embd[static_cast<size_t>(v) * h + i] * y[static_cast<size_t>(i)];
  return r;
}

}  // namespace testkit
