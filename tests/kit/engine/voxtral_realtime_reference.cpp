/*
 * Recomputes the model's outputs with plain loops, mostly in double precision, from the weights
 * held in a builder, to give expected values for tests. The encoder path runs mel frames through
 * two convolutions, the transformer blocks and the projector. The decoder path turns the delay
 * into a time embedding, the embedding into scales for each layer, and then runs token and audio
 * embeddings through the layers to logits. The fixture must be the one the builder was made from,
 * as its sizes drive the indexing.
 */
#include "kit/engine/voxtral_realtime_reference.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/gguf_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace testkit {
namespace {

using Vec = std::vector<double>;

double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// y[o] = sum_i W[o * in + i] x[i]
Vec linear(const std::vector<float>& w, const double* x, int in, int out) {
  Vec y(static_cast<size_t>(out), 0.0);
  for (int o = 0; o < out; ++o) {
    double s = 0.0;
    for (int i = 0; i < in; ++i) s += static_cast<double>(w[static_cast<size_t>(o) * in + i]) * x[i];
    y[static_cast<size_t>(o)] = s;
  }
  return y;
}

void add(Vec& y, const std::vector<float>& b) {
  for (size_t i = 0; i < y.size(); ++i) y[i] += b[i];
}

// The epsilon sits inside the root, so a frame of zeros gives zeros and not a division by zero.
// For x = {3, 4} the mean square is 12.5, r is about 0.283, and unit weights give about {0.85,
// 1.13}.
Vec rms(const double* x, int n, const std::vector<float>& w, double eps) {
  double ss = 0.0;
  for (int i = 0; i < n; ++i) ss += x[i] * x[i];
  const double r = 1.0 / std::sqrt(ss / n + eps);
  Vec y(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) y[static_cast<size_t>(i)] = x[i] * r * w[static_cast<size_t>(i)];
  return y;
}

// Pairs element i with i + half, not with its neighbour, so q and k must both be rotated this way.
// Position 0 leaves the vector unchanged. Both old values are read before either is overwritten.
void rope(double* v, int hd, int pos, double base) {
  const int half = hd / 2;
  for (int i = 0; i < half; ++i) {
    const double th = pos * std::pow(base, -2.0 * i / hd);
    const double a = v[i];
    const double b = v[i + half];
    v[i] = a * std::cos(th) - b * std::sin(th);
    v[i + half] = a * std::sin(th) + b * std::cos(th);
  }
}

// Time-major causal convolution of frames x (T frames of cin), kernel
// [3, cin, cout], zero frames before the start.
Vec conv(const std::vector<float>& w, const std::vector<float>& bias, const Vec& x, int T, int cin, int cout,
         int stride, int pad, int& T_out) {
  // The padding is on the left alone. Stride 1 with pad 2 keeps the length, and stride 2 with pad
  // 1 halves it: 16 frames give (16 + 1 - 3) / 2 + 1 = 8.
  T_out = (T + pad - 3) / stride + 1;
  Vec y(static_cast<size_t>(T_out) * cout);
  for (int t = 0; t < T_out; ++t)
    for (int o = 0; o < cout; ++o) {
      double s = bias[static_cast<size_t>(o)];
      for (int k = 0; k < 3; ++k) {
        const int src = t * stride + k - pad;
        if (src < 0 || src >= T) continue;
        for (int c = 0; c < cin; ++c)
          s += static_cast<double>(w[(static_cast<size_t>(o) * cin + c) * 3 + k]) * x[static_cast<size_t>(src) * cin + c];
      }
      // The activation is part of the convolution here, so callers must not apply it again.
      y[static_cast<size_t>(t) * cout + o] = gelu(s);
    }
  return y;
}

}  // namespace

// mel holds n_frames frames of mel_bins values, one frame after another. The result keeps the
// state after the convolutions, after the final norm and after the projector, so a mismatch can be
// narrowed to a stage.
VrEncoderRef voxtral_realtime_encoder_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f,
                                          const std::vector<float>& mel, int n_frames) {
  VrEncoderRef r;
  const int M = f.mel_bins;
  const int D = f.enc_d_model;
  const int nh = f.enc_heads;
  const int hd = f.enc_head_dim;
  const int A = nh * hd;
  const int F = f.enc_ffn;
  const int H = f.hidden;
  // This and the rope base of 1000000 below repeat what write_keys stores and are not read from
  // the builder.
  const double eps = 1e-5;
  Vec x0(mel.begin(), mel.end());
  int T0 = 0;
  const Vec c0 = conv(b.stored_values("enc.conv.0.weight"), b.stored_values("enc.conv.0.bias"), x0, n_frames, M, D, 1,
                      2, T0);
  int T = 0;
  Vec x = conv(b.stored_values("enc.conv.1.weight"), b.stored_values("enc.conv.1.bias"), c0, T0, D, D, 2, 1, T);
  r.T_enc = T;
  r.embedder = x;
  for (int l = 0; l < f.enc_layers; ++l) {
    auto W = [&](const char* p) { return b.stored_values(fmt(p, l)); };
    const auto na = W("enc.blocks.%d.norm_attn.weight"), qw = W("enc.blocks.%d.attn.q.weight"),
               qb = W("enc.blocks.%d.attn.q.bias"), kw = W("enc.blocks.%d.attn.k.weight"),
               vw = W("enc.blocks.%d.attn.v.weight"), vb = W("enc.blocks.%d.attn.v.bias"),
               ow = W("enc.blocks.%d.attn.out.weight"), ob = W("enc.blocks.%d.attn.out.bias"),
               nf = W("enc.blocks.%d.norm_ffn.weight"), gw = W("enc.blocks.%d.ffn.gate.weight"),
               uw = W("enc.blocks.%d.ffn.up.weight"), dw = W("enc.blocks.%d.ffn.down.weight"),
               db = W("enc.blocks.%d.ffn.down.bias");
    std::vector<Vec> q(static_cast<size_t>(T)), k(static_cast<size_t>(T)), v(static_cast<size_t>(T));
    // Queries and values carry a bias, keys do not. Rotation comes after the bias and works on one
    // head at a time, with the frame index after the striding convolution as position.
    for (int t = 0; t < T; ++t) {
      const Vec h = rms(&x[static_cast<size_t>(t) * D], D, na, eps);
      q[t] = linear(qw, h.data(), D, A);
      add(q[t], qb);
      k[t] = linear(kw, h.data(), D, A);
      v[t] = linear(vw, h.data(), D, A);
      add(v[t], vb);
      for (int hh = 0; hh < nh; ++hh) {
        rope(&q[t][static_cast<size_t>(hh) * hd], hd, t, 1000000.0);
        rope(&k[t][static_cast<size_t>(hh) * hd], hd, t, 1000000.0);
      }
    }
    // Attention reads just q, k and v, which are complete by now, so next merely gathers the
    // residual sums.
    Vec next = x;
    for (int t = 0; t < T; ++t) {
      Vec att(static_cast<size_t>(A), 0.0);
      // The window counts the current frame: with a window of 8, frame 10 attends to frames 3 to
      // 10. Early frames see fewer.
      const int first = std::max(0, t - f.enc_window + 1);
      for (int hh = 0; hh < nh; ++hh) {
        std::vector<double> sc;
        double mx = -1e300;
        for (int j = first; j <= t; ++j) {
          double s = 0.0;
          for (int d = 0; d < hd; ++d) s += q[t][hh * hd + d] * k[j][hh * hd + d];
          s /= std::sqrt(static_cast<double>(hd));
          sc.push_back(s);
          mx = std::max(mx, s);
        }
        double sum = 0.0;
        // Subtracting the maximum makes the largest term exactly 1, so exp cannot overflow and the
        // sum is at least 1. The assignment also writes the terms back into sc for the weighted
        // sum below.
        for (double& s : sc) sum += (s = std::exp(s - mx));
        for (int j = first; j <= t; ++j)
          for (int d = 0; d < hd; ++d) att[hh * hd + d] += sc[j - first] / sum * v[j][hh * hd + d];
      }
      Vec o = linear(ow, att.data(), A, D);
      add(o, ob);
      for (int d = 0; d < D; ++d) next[static_cast<size_t>(t) * D + d] += o[d];
    }
    x = next;
    // Works on the state after attention. Frames do not mix here, so x can be updated in place.
    for (int t = 0; t < T; ++t) {
      const Vec h = rms(&x[static_cast<size_t>(t) * D], D, nf, eps);
      Vec g = linear(gw, h.data(), D, F);
      const Vec u = linear(uw, h.data(), D, F);
      for (int i = 0; i < F; ++i) g[i] = silu(g[i]) * u[i];
      Vec y = linear(dw, g.data(), F, D);
      add(y, db);
      for (int d = 0; d < D; ++d) x[static_cast<size_t>(t) * D + d] += y[d];
    }
  }
  const auto fn = b.stored_values("enc.final_norm.weight");
  r.enc_out.resize(x.size());
  for (int t = 0; t < T; ++t) {
    const Vec h = rms(&x[static_cast<size_t>(t) * D], D, fn, eps);
    std::copy(h.begin(), h.end(), r.enc_out.begin() + static_cast<ptrdiff_t>(t) * D);
  }
  // Frames that do not fill a whole group are dropped from the projector but stay in enc_out: 9
  // frames with a downsample of 2 give 4 audio tokens.
  r.n_audio = T / f.downsample;
  const auto p1 = b.stored_values("proj.linear_1.weight");
  const auto p2 = b.stored_values("proj.linear_2.weight");
  for (int a = 0; a < r.n_audio; ++a) {
    Vec h = linear(p1, &r.enc_out[static_cast<size_t>(a) * D * f.downsample], D * f.downsample, H);
    for (double& e : h) e = gelu(e);
    const Vec y = linear(p2, h.data(), H, H);
    r.proj.insert(r.proj.end(), y.begin(), y.end());
  }
  return r;
}

// Cosines fill the first half and sines the second, so a delay of 0 gives ones followed by zeros.
std::vector<double> voxtral_realtime_time_embedding(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay) {
  const auto inv = b.stored_values("dec.time_embed.inv_freq");
  const int half = f.hidden / 2;
  Vec t(static_cast<size_t>(f.hidden));
  for (int i = 0; i < half; ++i) {
    t[i] = std::cos(static_cast<double>(inv[i]) * delay);
    t[half + i] = std::sin(static_cast<double>(inv[i]) * delay);
  }
  return t;
}

// Returns dec_layers runs of H factors. The feed-forward norm weight is already multiplied in, so
// a run can stand in for that weight directly. The factors depend on the delay and not on the
// token, so one set serves the whole sequence; where the ada output is zero they equal the norm
// weight.
std::vector<double> voxtral_realtime_ada_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay) {
  const Vec t = voxtral_realtime_time_embedding(b, f, delay);
  const int H = f.hidden;
  const int R = f.ada_hidden;
  Vec out;
  for (int l = 0; l < f.dec_layers; ++l) {
    Vec h = linear(b.stored_values(fmt("dec.blocks.%d.ada.linear_1.weight", l)), t.data(), H, R);
    for (double& e : h) e = gelu(e);
    const Vec s = linear(b.stored_values(fmt("dec.blocks.%d.ada.linear_2.weight", l)), h.data(), R, H);
    const auto norm = b.stored_values(fmt("dec.blocks.%d.norm_ffn.weight", l));
    for (int k = 0; k < H; ++k) out.push_back((1.0 + s[k]) * norm[k]);
  }
  return out;
}

// audio must hold H values for each id, since token and audio embeddings are added position by
// position. An id must lie below V, the row count derived from the embedding's size.
std::vector<double> voxtral_realtime_decoder_ref(const GgufBuilder& b, const VoxtralRealtimeFixture& f, int delay,
                                                 const std::vector<int32_t>& ids, const std::vector<float>& audio) {
  const int H = f.hidden;
  const int T = static_cast<int>(ids.size());
  const auto embd = b.stored_values("dec.token_embd.weight");
  const int V = static_cast<int>(embd.size() / static_cast<size_t>(H));
  const Vec scales = voxtral_realtime_ada_ref(b, f, delay);
  std::vector<float> x(static_cast<size_t>(T) * H);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < H; ++k)
      x[static_cast<size_t>(t) * H + k] =
          embd[static_cast<size_t>(ids[t]) * H + k] + audio[static_cast<size_t>(t) * H + k];
  CausalRefDims d;
  d.n_embd = H;
  d.n_head = f.dec_heads;
  d.n_kv_head = f.kv_heads;
  d.head_dim = f.head_dim;
  d.n_ff = f.ffn;
  d.eps = 1e-5;
  d.rope_base = 1000000.0;
  std::vector<int> positions(static_cast<size_t>(T));
  for (int t = 0; t < T; ++t) positions[t] = t;
  for (int l = 0; l < f.dec_layers; ++l) {
    CausalRefWeights w;
    w.attn_norm = b.stored_values(fmt("dec.blocks.%d.norm_attn.weight", l));
    // Layer l takes its own run of H factors, so with H = 32 layer 1 gets entries 32 to 63.
    w.ffn_norm.assign(scales.begin() + static_cast<ptrdiff_t>(l) * H, scales.begin() + static_cast<ptrdiff_t>(l + 1) * H);
    w.wq = b.stored_values(fmt("dec.blocks.%d.attn.q.weight", l));
    w.wk = b.stored_values(fmt("dec.blocks.%d.attn.k.weight", l));
    w.wv = b.stored_values(fmt("dec.blocks.%d.attn.v.weight", l));
    w.wo = b.stored_values(fmt("dec.blocks.%d.attn.o.weight", l));
    w.gate = b.stored_values(fmt("dec.blocks.%d.ffn.gate.weight", l));
    w.up = b.stored_values(fmt("dec.blocks.%d.ffn.up.weight", l));
    w.down = b.stored_values(fmt("dec.blocks.%d.ffn.down.weight", l));
    const CausalRefResult r = causal_ref_layer(d, w, x, positions);
    // The state is rounded to float between layers because x, the input of causal_ref_layer, is a
    // float vector.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(r.y[i]);
  }
  const auto on = b.stored_values("dec.output_norm.weight");
  Vec logits;
  for (int t = 0; t < T; ++t) {
    Vec h(static_cast<size_t>(H));
    for (int k = 0; k < H; ++k) h[k] = x[static_cast<size_t>(t) * H + k];
    const Vec n = rms(h.data(), H, on, 1e-5);
    // The embedding matrix doubles as the output head, matching the tie_word_embeddings key. The
    // logits for position t start at t * V.
    const Vec y = linear(embd, n.data(), H, V);
    logits.insert(logits.end(), y.begin(), y.end());
  }
  return logits;
}

}  // namespace testkit
