/*
 * Computes expected encoder outputs in plain double-precision loops. Weights are first copied by
 * name out of a built model file into numbered layer slots, with batch norm folded into two
 * derived slots. The encoder then runs each layer as half-step feed-forward, attention,
 * convolution, second half-step feed-forward and closing norm, feeding softmaxed CTC output back
 * into the hidden state after one chosen layer. A separate stacking step turns band-major mel
 * values into the rows the encoder takes.
 */
#include "kit/engine/granite5_ctc_reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace testkit {
namespace {

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// The result takes its shape from a, so b needs at least as many rows and columns.
Rows add(const Rows& a, const Rows& b) {
  Rows r = a;
  for (size_t t = 0; t < r.size(); ++t)
    for (size_t i = 0; i < r[t].size(); ++i) r[t][i] += b[t][i];
  return r;
}

// Slots first to first + 5 hold norm, widening and narrowing pairs of weight and bias. Only the
// branch sees the normalised input; half of its result is added to the raw x.
Rows ffn(const Rows& x, const GraniteRefLayer& w, int first, int F, int D) {
  Rows h = ref_linear(ref_layer_norm(x, w.slot[first], w.slot[first + 1]), w.slot[first + 2], w.slot[first + 3], F);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  h = ref_linear(h, w.slot[first + 4], w.slot[first + 5], D);
  Rows r = x;
  for (size_t t = 0; t < r.size(); ++t)
    for (size_t i = 0; i < r[t].size(); ++i) r[t][i] += 0.5 * h[t][i];
  return r;
}

void softmax_rows(Rows& z) {
  for (auto& row : z) {
    // Subtracting the maximum makes the largest exponential 1, so the sum cannot overflow or reach
    // zero. Rows must not be empty.
    const double mx = *std::max_element(row.begin(), row.end());
    double s = 0.0;
    for (double& v : row) s += (v = std::exp(v - mx));
    for (double& v : row) v /= s;
  }
}

}  // namespace

Granite5CtcRef granite5_ctc_ref(const GgufBuilder& file, const Granite5CtcFixture& f) {
  Granite5CtcRef e;
  e.dims.D = f.hidden;
  e.dims.H = f.n_heads;
  e.dims.hd = f.head_dim;
  e.dims.ff_mult = std::max(1, f.intermediate / f.hidden);
  e.dims.expansion = f.expansion;
  e.dims.K = f.kernel;
  e.dims.m = f.max_pos_emb;
  e.dims.c = f.context;
  e.input_dim = f.input_dim();
  e.output_dim = f.output_dim;
  e.F = f.intermediate;
  e.self_cond_layer = f.self_cond_layer;
  e.subsample_layers = f.subsample_layers;
  e.in_w = file.stored_values("enc.input_linear.weight");
  e.in_b = file.stored_values("enc.input_linear.bias");
  e.ctc_w = file.stored_values("enc.ctc_proj.weight");
  e.ctc_b = file.stored_values("enc.ctc_proj.bias");
  e.bypass_w = file.stored_values("enc.ctc_bypass.weight");
  e.bypass_b = file.stored_values("enc.ctc_bypass.bias");
  // The index is the slot number; 24 and 25 have no stored tensor and are filled below.
  static const char* const names[34] = {
      "norm_ff1.weight", "norm_ff1.bias", "ff1.linear1.weight", "ff1.linear1.bias", "ff1.linear2.weight",
      "ff1.linear2.bias", "norm_attn.weight", "norm_attn.bias", "attn.q.weight", "attn.kv.weight",
      "attn.out.weight", "attn.out.bias", "attn.rel_pos_emb.weight", "norm_conv.weight", "norm_conv.bias",
      "conv.pointwise1.weight", "conv.pointwise1.bias", "conv.depthwise.weight", "conv.bn.weight", "conv.bn.bias",
      "conv.bn.running_mean", "conv.bn.running_var", "conv.pointwise2.weight", "conv.pointwise2.bias", nullptr,
      nullptr, "norm_ff2.weight", "norm_ff2.bias", "ff2.linear1.weight", "ff2.linear1.bias", "ff2.linear2.weight",
      "ff2.linear2.bias", "norm_out.weight", "norm_out.bias"};
  for (int l = 0; l < f.n_layers; ++l) {
    GraniteRefLayer w;
    for (int s = 0; s < 34; ++s)
      if (names[s] != nullptr) w.slot[s] = file.stored_values("enc.blocks." + std::to_string(l) + "." + names[s]);
    const size_t I = w.slot[18].size();
    w.slot[24].resize(I);
    w.slot[25].resize(I);
    for (size_t i = 0; i < I; ++i) {
      // Folds (x - mean) / sqrt(var + 1e-5) * weight + bias into scale * x + shift. Weight 2,
      // variance 4, mean 3 and bias 1 give a scale near 1 and a shift near -2.
      const double scale = w.slot[18][i] / std::sqrt(static_cast<double>(w.slot[21][i]) + 1e-5);
      w.slot[24][i] = static_cast<float>(scale);
      w.slot[25][i] = static_cast<float>(w.slot[19][i] - w.slot[20][i] * scale);
    }
    e.layers.push_back(std::move(w));
  }
  return e;
}

Granite5CtcRefOut ref_granite5_ctc_encoder(const Granite5CtcRef& e, const Rows& features) {
  const GraniteRefDims& d = e.dims;
  Granite5CtcRefOut out;
  Rows h = ref_linear(features, e.in_w, e.in_b, d.D);
  for (size_t l = 0; l < e.layers.size(); ++l) {
    const GraniteRefLayer& w = e.layers[l];
    const bool halve = std::find(e.subsample_layers.begin(), e.subsample_layers.end(), static_cast<int32_t>(l)) !=
                       e.subsample_layers.end();
    Rows h1 = ffn(h, w, 0, e.F, d.D);
    Rows r = add(h1, ref_shaw_block_attn(d, w, h1));
    Rows c = ref_granite_conv(d, w, r);
    if (halve) {
      // A stride-2 convolution with centred padding is the stride-1 one at
      // every second frame.
      const size_t half = r.size() / 2;
      // An odd last frame is dropped: five frames become two, averaging residual pairs (0,1) and
      // (2,3) and taking convolution frames 0 and 2.
      Rows rs(half), cs(half);
      for (size_t t = 0; t < half; ++t) {
        rs[t].resize(r[t].size());
        for (size_t i = 0; i < r[t].size(); ++i) rs[t][i] = 0.5 * (r[2 * t][i] + r[2 * t + 1][i]);
        cs[t] = c[2 * t];
      }
      r = std::move(rs);
      c = std::move(cs);
    }
    Rows h3 = ffn(add(r, c), w, 26, e.F, d.D);
    h = ref_layer_norm(h3, w.slot[32], w.slot[33]);
    out.block_out.push_back(h);
    // The setting counts layers from one, so 1 acts after layer 0 and 0 never acts. block_out
    // already holds h without this addition.
    if (static_cast<int>(l) + 1 == e.self_cond_layer) {
      Rows p = ref_linear(h, e.ctc_w, e.ctc_b, e.output_dim);
      softmax_rows(p);
      h = add(h, ref_linear(p, e.bypass_w, e.bypass_b, d.D));
    }
  }
  out.out = h;
  out.logits = ref_linear(h, e.ctc_w, e.ctc_b, e.output_dim);
  return out;
}

Rows ref_granite5_ctc_stack(const std::vector<float>& mel, int M, int T, bool deltas) {
  const int B = deltas ? M : 0;
  Rows out(static_cast<size_t>(T / 2));
  // At the edges the clamped neighbour is the frame itself, so frame 0 gives (x1 - x0) / 2. With
  // five frames, frame 4 gets no row but still enters frame 3's delta.
  auto x = [&](int b, int t) { return static_cast<double>(mel[static_cast<size_t>(b) * T + t]); };
  for (int e = 0; e < T / 2; ++e) {
    for (int half = 0; half < 2; ++half) {
      const int t = 2 * e + half;
      for (int b = 0; b < M; ++b) out[e].push_back(x(b, t));
      for (int b = 0; b < B; ++b) out[e].push_back((x(b, std::min(t + 1, T - 1)) - x(b, std::max(t - 1, 0))) * 0.5);
    }
  }
  return out;
}

}  // namespace testkit
