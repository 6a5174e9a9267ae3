/*
 * Draws random weights for a conformer encoder and a windowed projector, copies decoder weights
 * out of a built test file, and runs all three with plain double-precision loops. The
 * granite_ref_* functions make the weights and the ref_* functions compute with them, so both must
 * be given the same dimensions. Data goes from mel features through stacking, the encoder layers
 * and the projector to audio embeddings, which can be spliced between token rows before the
 * decoder turns the sequence into logits. Nothing is kept between calls: weights are stored as
 * float, and sums are carried in double.
 */
#include "kit/engine/granite_reference.hpp"

#include "kit/engine/causal_reference.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace testkit {
namespace {

double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Returns offset + scale * value for each of random_values, so offset 1 with scale 0.1 gives norm
// weights of the form 1 + 0.1 * value.
std::vector<float> scaled(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
  std::vector<float> v = random_values(n, seed);
  for (float& x : v) x = offset + scale * x;
  return v;
}

// Product of the extents; an empty list gives 1.
size_t count(const std::vector<int64_t>& ne) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return n;
}

// Residual sum a + scale * b. The result takes its shape from a, so b needs at least as many rows
// and columns.
Rows add(const Rows& a, const Rows& b, double scale = 1.0) {
  Rows y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += scale * b[t][i];
  return y;
}

// Reads six consecutive slots from `first`: norm weight and bias, widening weight and bias,
// narrowing weight and bias. The half-weighted residual is already added on return, unlike the
// attention and convolution functions, which return only their branch. Needs at least one row,
// because the width comes from x[0].
Rows ffn(const Rows& x, const GraniteRefLayer& w, int first, int F) {
  Rows h = ref_layer_norm(x, w.slot[first], w.slot[first + 1]);
  h = ref_linear(h, w.slot[first + 2], w.slot[first + 3], F);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  h = ref_linear(h, w.slot[first + 4], w.slot[first + 5], static_cast<int>(x[0].size()));
  return add(x, h, 0.5);
}

// Softmax attention of queries over keys with optional extra scores.
void softmax_inplace(std::vector<double>& s) {
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on big scores.
  // The list must not be empty.
  const double mx = *std::max_element(s.begin(), s.end());
  double sum = 0.0;
  for (double& v : s) sum += (v = std::exp(v - mx));
  for (double& v : s) v /= sum;
}

double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// Takes q, k and v already projected. Head h works on columns h * hd to (h + 1) * hd - 1 and
// writes its result to the same columns, so the heads end up concatenated. There is no mask: each
// query sees every key row. The width must be a multiple of nh.
Rows attention(const Rows& q, const Rows& k, const Rows& v, int nh) {
  const size_t hd = q[0].size() / static_cast<size_t>(nh);
  Rows o(q.size(), std::vector<double>(q[0].size(), 0.0));
  for (int h = 0; h < nh; ++h) {
    const size_t off = static_cast<size_t>(h) * hd;
    for (size_t i = 0; i < q.size(); ++i) {
      std::vector<double> s(k.size());
      for (size_t j = 0; j < k.size(); ++j) {
        double d = 0.0;
        for (size_t e = 0; e < hd; ++e) d += q[i][off + e] * k[j][off + e];
        s[j] = d / std::sqrt(static_cast<double>(hd));
      }
      softmax_inplace(s);
      for (size_t j = 0; j < k.size(); ++j)
        for (size_t e = 0; e < hd; ++e) o[i][off + e] += s[j] * v[j][off + e];
    }
  }
  return o;
}

}  // namespace

// Extents are innermost first, as in ggml. With the default dimensions A = 2 * 8 = 16, F = 64 and
// I = 32, so slot 9 is {16, 32}, keys and values side by side, and slot 12 is {8, 13}, one row for
// each distance from -6 to 6. Slots not named here are norm weights and biases of width D.
std::vector<int64_t> GraniteRefLayer::extents(const GraniteRefDims& d, int s) {
  const int64_t D = d.D, F = d.F(), I = d.I(), A = int64_t{d.H} * d.hd;
  switch (s) {
    case 2: case 28: return {D, F};
    case 3: case 29: return {F};
    case 4: case 30: return {F, D};
    case 8: return {D, A};
    case 9: return {D, 2 * A};
    case 10: return {A, D};
    case 12: return {d.hd, 2 * d.m + 1};
    case 15: return {1, D, 2 * I};
    case 16: return {2 * I};
    case 17: return {d.K, 1, I};
    case 18: case 19: case 20: case 21: case 24: case 25: return {I};
    case 22: return {1, I, D};
    default: return {D};
  }
}

GraniteRefLayer granite_ref_layer(const GraniteRefDims& d, uint32_t seed) {
  GraniteRefLayer w;
  for (int s = 0; s < 34; ++s) {
    const std::vector<int64_t> ne = GraniteRefLayer::extents(d, s);
    const size_t n = count(ne);
    // Each slot gets its own seed, so changing the extents of one slot leaves the seeds of the
    // others as they were.
    const uint32_t sd = seed * 131u + static_cast<uint32_t>(s);
    // The second-last extent is the input width both for {in, out} and for {1, in, out} matrices.
    const float in = static_cast<float>(ne.size() >= 2 ? ne[ne.size() - 2] : 1);
    switch (s) {
      case 0: case 6: case 13: case 26: case 32: w.slot[s] = scaled(n, sd, 0.1f, 1.0f); break;  // norm weights
      case 18: w.slot[s] = scaled(n, sd, 0.2f, 1.0f); break;   // gamma
      case 21: w.slot[s] = scaled(n, sd, 0.3f, 1.0f); break;   // variance
      case 24: case 25: break;                                  // folded below
      case 2: case 4: case 8: case 9: case 10: case 15: case 22: case 28: case 30:
        // Dividing by the root of the input width keeps the outputs at a similar size whatever the
        // width: 16 inputs give 1.5 / 4 = 0.375.
        w.slot[s] = scaled(n, sd, 1.5f / std::sqrt(s == 15 || s == 22 ? static_cast<float>(ne[1]) : in));
        break;
      case 12: w.slot[s] = scaled(n, sd, 0.5f); break;
      case 17: w.slot[s] = scaled(n, sd, 0.6f); break;
      default: w.slot[s] = scaled(n, sd, 0.2f); break;  // biases and means
    }
  }
  const size_t I = static_cast<size_t>(d.I());
  // The switch left these two slots empty, so they must be sized before the loop writes to them.
  w.slot[24].resize(I);
  w.slot[25].resize(I);
  for (size_t i = 0; i < I; ++i) {
    // Folds gamma * (x - mean) / sqrt(variance + eps) + beta into x * scale + shift. With gamma
    // 1.2, variance 1.44, mean 0.5 and beta 0.1, ignoring eps, scale is 1 and shift is 0.1 - 0.5 =
    // -0.4; x = 2 gives 1.6 either way. Slots 18 to 21 must therefore be filled first.
    const double scale = w.slot[18][i] / std::sqrt(static_cast<double>(w.slot[21][i]) + 1e-5);
    w.slot[24][i] = static_cast<float>(scale);
    w.slot[25][i] = static_cast<float>(w.slot[19][i] - w.slot[20][i] * scale);
  }
  return w;
}

// Frames attend only within their own block of c frames, with no overlap between blocks. The
// residual is left to ref_granite_layer.
Rows ref_shaw_block_attn(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x) {
  const int T = static_cast<int>(x.size()), A = d.H * d.hd, c = d.c;
  const Rows y = ref_layer_norm(x, w.slot[6], w.slot[7]);
  const Rows q = ref_linear(y, w.slot[8], {}, A);
  const Rows kv = ref_linear(y, w.slot[9], {}, 2 * A);
  const std::vector<float>& E = w.slot[12];
  Rows o(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(A), 0.0));
  for (int h = 0; h < d.H; ++h) {
    const size_t off = static_cast<size_t>(h) * d.hd;
    for (int i = 0; i < T; ++i) {
      // With c = 4 and T = 6, frame 5 gets start 4 and end 6: the last block is simply shorter,
      // and its softmax runs over two frames without padding.
      const int start = (i / c) * c, end = std::min(T, start + c);
      std::vector<double> s;
      for (int j = start; j < end; ++j) {
        // Query position minus key position. Inside a block it stays within -(c - 1) to c - 1, so
        // m must be at least c - 1 for the row m + dist to exist. With m = 6, query 5 and key 4
        // give distance 1 and row 7.
        const int dist = std::clamp((i - start) - (j - start), -c, c);
        const float* e = E.data() + static_cast<size_t>(d.m + dist) * d.hd;
        double sc = 0.0;
        // The distance embedding is added to the key before the dot product. The table is indexed
        // without h, so the heads share it.
        for (int k = 0; k < d.hd; ++k)
          sc += q[i][off + k] * (kv[j][off + k] + static_cast<double>(e[k]));
        s.push_back(sc / std::sqrt(static_cast<double>(d.hd)));
      }
      softmax_inplace(s);
      // Values sit in the second half of kv, hence the offset A; s is indexed from the start of
      // the block.
      for (int j = start; j < end; ++j)
        for (int k = 0; k < d.hd; ++k) o[i][off + k] += s[j - start] * kv[j][A + off + k];
    }
  }
  return ref_linear(o, w.slot[10], w.slot[11], d.D);
}

Rows ref_granite_conv(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x) {
  const int T = static_cast<int>(x.size()), I = d.I(), pad = (d.K - 1) / 2;
  Rows z = ref_linear(ref_layer_norm(x, w.slot[13], w.slot[14]), w.slot[15], w.slot[16], 2 * I);
  Rows g(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(I)));
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < I; ++ch) g[t][ch] = z[t][ch] * sigmoid(z[t][I + ch]);
  Rows c(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(I), 0.0));
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < I; ++ch) {
      double s = 0.0;
      for (int k = 0; k < d.K; ++k) {
        const int src = t + k - pad;
        // Each channel has its own K taps, stored together. Frames outside the utterance count as
        // zero: with K = 3, frame 0 uses only taps 1 and 2, on frames 0 and 1.
        if (src >= 0 && src < T) s += static_cast<double>(w.slot[17][static_cast<size_t>(ch) * d.K + k]) * g[src][ch];
      }
      // The folded BatchNorm is applied here as one multiply and one add, before the SiLU.
      c[t][ch] = silu(s * w.slot[24][ch] + w.slot[25][ch]);
    }
  return ref_linear(c, w.slot[22], w.slot[23], d.D);
}

// The order matters: half feed-forward, attention, convolution, half feed-forward, then a closing
// norm. ffn adds its own residual, while the two middle branches are added here.
Rows ref_granite_layer(const GraniteRefDims& d, const GraniteRefLayer& w, const Rows& x) {
  Rows h1 = ffn(x, w, 0, d.F());
  Rows h2 = add(h1, ref_shaw_block_attn(d, w, h1));
  Rows h3 = add(h2, ref_granite_conv(d, w, h2));
  Rows h4 = ffn(h3, w, 26, d.F());
  return ref_layer_norm(h4, w.slot[32], w.slot[33]);
}

// cat_hidden_layers stays empty, so a caller who wants captured layers has to set it before
// running the encoder.
GraniteRefEncoder granite_ref_encoder(const GraniteRefDims& d, int input_dim, int output_dim, int n_layers,
                                      uint32_t seed) {
  GraniteRefEncoder e;
  e.dims = d;
  e.input_dim = input_dim;
  e.output_dim = output_dim;
  const size_t D = static_cast<size_t>(d.D), in = static_cast<size_t>(input_dim), out = static_cast<size_t>(output_dim);
  e.in_w = scaled(in * D, seed + 1, 1.0f / std::sqrt(static_cast<float>(in)));
  e.in_b = scaled(D, seed + 2, 0.1f);
  e.ctc_w = scaled(D * out, seed + 3, 2.0f / std::sqrt(static_cast<float>(D)));
  e.ctc_b = scaled(out, seed + 4, 0.1f);
  e.bypass_w = scaled(out * D, seed + 5, 1.0f);
  e.bypass_b = scaled(D, seed + 6, 0.1f);
  for (int l = 0; l < n_layers; ++l) e.layers.push_back(granite_ref_layer(d, seed * 7u + 11u * static_cast<uint32_t>(l)));
  return e;
}

GraniteRefEncoderOut ref_granite_encoder(const GraniteRefEncoder& e, const Rows& features) {
  GraniteRefEncoderOut r;
  Rows h = ref_linear(features, e.in_w, e.in_b, e.dims.D);
  r.input_linear = h;
  // With four layers mid is 2, so the feedback follows the second layer. A single layer gives mid
  // 0, which l + 1 never equals, so there is no feedback.
  const int n = static_cast<int>(e.layers.size()), mid = n / 2;
  std::vector<Rows> captured;
  for (int l = 0; l < n; ++l) {
    h = ref_granite_layer(e.dims, e.layers[static_cast<size_t>(l)], h);
    // Layer numbers in the list count from 1. The capture comes before the feedback below, so a
    // captured middle layer does not contain it. Captures follow layer order, not list order, and
    // a repeated number is captured once.
    if (std::find(e.cat_hidden_layers.begin(), e.cat_hidden_layers.end(), l + 1) != e.cat_hidden_layers.end())
      captured.push_back(h);
    if (l + 1 == mid) {
      Rows p = ref_linear(h, e.ctc_w, e.ctc_b, e.output_dim);
      // The probabilities, not the raw scores, are projected back to the hidden width and added to
      // h, so later layers see them.
      for (auto& row : p) softmax_inplace(row);
      h = add(h, ref_linear(p, e.bypass_w, e.bypass_b, e.dims.D));
    }
    if (l == 0) r.block0 = h;
    // The taps are taken after any feedback. block_mid is the layer with index mid, the first to
    // run on the fed-back state; with two or three layers, block0 already includes the feedback.
    if (l == mid) r.block_mid = h;
    if (l == n - 1) r.block_last = h;
  }
  r.out = h;
  // Each output row is the captured layers followed by the final layer, so its width is (captures
  // + 1) * D.
  for (size_t t = 0; t < h.size(); ++t) {
    std::vector<double> row;
    for (const Rows& c : captured) row.insert(row.end(), c[t].begin(), c[t].end());
    row.insert(row.end(), h[t].begin(), h[t].end());
    r.out[t] = row;
  }
  return r;
}

Rows ref_stack_features(const std::vector<float>& mel, int n_mels, int n_frames) {
  Rows r;
  // Joins frames 2t and 2t + 1 into one row of 2 * n_mels values. An odd last frame is dropped:
  // five frames give two rows.
  for (int t = 0; 2 * t + 1 < n_frames; ++t) {
    std::vector<double> row;
    for (int f = 0; f < 2; ++f)
      for (int m = 0; m < n_mels; ++m) row.push_back(mel[static_cast<size_t>(m) * n_frames + 2 * t + f]);
    r.push_back(row);
  }
  return r;
}

GraniteRefProjector granite_ref_projector(int E, int P, int nh, int Pi, int Dd, int W, int q, int n_layers,
                                          uint32_t seed) {
  GraniteRefProjector p;
  p.E = E, p.P = P, p.nh = nh, p.Pi = Pi, p.Dd = Dd, p.W = W, p.q = q;
  const size_t e = static_cast<size_t>(E), pp = static_cast<size_t>(P), pi = static_cast<size_t>(Pi);
  p.query = scaled(3 * pp, seed + 1, 1.0f);
  p.linear_w = scaled(pp * static_cast<size_t>(Dd), seed + 2, 1.0f / std::sqrt(static_cast<float>(P)));
  p.linear_b = scaled(static_cast<size_t>(Dd), seed + 3, 0.1f);
  p.norm_w = scaled(pp, seed + 4, 0.1f, 1.0f);
  p.norm_b = scaled(pp, seed + 5, 0.1f);
  for (int l = 0; l < n_layers; ++l) {
    GraniteRefQFormerLayer L;
    for (int i = 0; i < 26; ++i) {
      const uint32_t sd = seed * 17u + static_cast<uint32_t>(l * 26 + i) + 100u;
      // Even indices are weights and odd ones biases; 8, 18 and 24 are norm weights, each followed
      // by its bias.
      const bool weight = i % 2 == 0;
      const bool norm = i == 8 || i == 18 || i == 24;
      // The cross-attention key and value weights, 12 and 14, read encoder rows and so have input
      // width E. Weight 22 narrows the feed-forward from Pi back to P.
      const size_t in = (i == 12 || i == 14) ? e : (i == 22 ? pi : pp);
      const size_t out = i == 20 || i == 21 ? pi : pp;
      if (norm) L.t[i] = scaled(pp, sd, 0.1f, 1.0f);
      else if (i == 9 || i == 19 || i == 25) L.t[i] = scaled(pp, sd, 0.1f);
      else if (weight) L.t[i] = scaled(in * out, sd, 1.5f / std::sqrt(static_cast<float>(in)));
      else L.t[i] = scaled(out, sd, 0.1f);
    }
    p.layers.push_back(L);
  }
  return p;
}

Rows ref_granite_projector(const GraniteRefProjector& p, const Rows& enc) {
  // Rounds up, so T = 16 with W = 15 gives two windows. The output has nw * q rows, and none when
  // there are no frames.
  const int T = static_cast<int>(enc.size()), nw = (T + p.W - 1) / p.W;
  Rows base;
  for (int r = 0; r < 3; ++r)
    base.push_back(std::vector<double>(p.query.begin() + r * p.P, p.query.begin() + (r + 1) * p.P));
  base = ref_layer_norm(base, p.norm_w, p.norm_b);  // eps 1e-5 here; the tests use that eps
  Rows out;
  for (int w = 0; w < nw; ++w) {
    Rows win;
    for (int f = 0; f < p.W; ++f) {
      const int t = w * p.W + f;
      // The last window is filled up with zero rows, which take part in the cross-attention as
      // ordinary keys and values.
      win.push_back(t < T ? enc[t] : std::vector<double>(static_cast<size_t>(p.E), 0.0));
    }
    Rows x;
    // Every window starts again from the same normalised queries, so windows do not affect each
    // other. The three rows are cycled: q = 5 uses 0, 1, 2, 0, 1.
    for (int i = 0; i < p.q; ++i) x.push_back(base[static_cast<size_t>(i % 3)]);
    for (const GraniteRefQFormerLayer& L : p.layers) {
      const auto& t = L.t;
      Rows a = attention(ref_linear(x, t[0], t[1], p.P), ref_linear(x, t[2], t[3], p.P), ref_linear(x, t[4], t[5], p.P),
                         p.nh);
      // The norm comes after the residual sum here, unlike in the encoder layers, where each
      // branch normalises its input first.
      Rows x1 = ref_layer_norm(add(x, ref_linear(a, t[6], t[7], p.P)), t[8], t[9]);
      // Queries come from the self-attention result, keys and values from the window's encoder
      // rows.
      Rows b = attention(ref_linear(x1, t[10], t[11], p.P), ref_linear(win, t[12], t[13], p.P),
                         ref_linear(win, t[14], t[15], p.P), p.nh);
      Rows x2 = ref_layer_norm(add(x1, ref_linear(b, t[16], t[17], p.P)), t[18], t[19]);
      Rows f = ref_linear(x2, t[20], t[21], p.Pi);
      for (auto& row : f)
        for (double& v : row) v = gelu_erf(v);
      f = ref_linear(f, t[22], t[23], p.P);
      x = ref_layer_norm(add(x2, f), t[24], t[25]);
    }
    Rows y = ref_linear(x, p.linear_w, p.linear_b, p.Dd);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

// The file must have been built from the same fixture, because the widths, layer count and
// multipliers are taken from f while the weights come from the file.
GraniteRefDecoder granite_ref_decoder(const GgufBuilder& file, const GraniteFixture& f) {
  GraniteRefDecoder d;
  d.dims.n_embd = f.dec_hidden;
  d.dims.n_head = f.dec_heads;
  d.dims.n_kv_head = f.dec_kv_heads;
  d.dims.head_dim = f.dec_head_dim;
  d.dims.n_ff = f.dec_ffn;
  d.dims.eps = 1e-5;
  d.dims.rope_base = 10000.0;
  d.dims.attn_scale = f.attention_multiplier;
  d.dims.residual_scale = f.residual_multiplier;
  d.embedding_multiplier = f.embedding_multiplier;
  d.logits_scaling = f.logits_scaling;
  d.token_embd = file.stored_values("dec.token_embd.weight");
  d.output_norm = file.stored_values("dec.output_norm.weight");
  d.head = f.tied ? d.token_embd : file.stored_values("dec.output.weight");
  // The vocabulary size follows from the table itself: 278 * 64 values at width 64 give 278.
  d.vocab = static_cast<int>(d.token_embd.size() / static_cast<size_t>(f.dec_hidden));
  for (int l = 0; l < f.dec_layers; ++l) {
    const std::string pre = "dec.blocks." + std::to_string(l) + ".";
    CausalRefWeights w;
    w.attn_norm = file.stored_values(pre + "norm_attn.weight");
    w.ffn_norm = file.stored_values(pre + "norm_ffn.weight");
    w.wq = file.stored_values(pre + "attn.q.weight");
    w.wk = file.stored_values(pre + "attn.k.weight");
    w.wv = file.stored_values(pre + "attn.v.weight");
    w.wo = file.stored_values(pre + "attn.o.weight");
    w.gate = file.stored_values(pre + "ffn.gate.weight");
    w.up = file.stored_values(pre + "ffn.up.weight");
    w.down = file.stored_values(pre + "ffn.down.weight");
    d.layers.push_back(std::move(w));
  }
  return d;
}

// Copies the raw rows without the embedding multiplier, which ref_granite_logits applies. Each id
// must lie in 0 to vocab - 1, since it is used directly as a row offset.
std::vector<double> granite_ref_embed(const GraniteRefDecoder& d, const std::vector<int32_t>& ids) {
  const size_t E = static_cast<size_t>(d.dims.n_embd);
  std::vector<double> rows;
  for (int32_t id : ids)
    rows.insert(rows.end(), d.token_embd.begin() + static_cast<std::ptrdiff_t>(id * E),
                d.token_embd.begin() + static_cast<std::ptrdiff_t>((id + 1) * E));
  return rows;
}

std::vector<double> ref_granite_logits(const GraniteRefDecoder& d, const std::vector<double>& rows) {
  const size_t E = static_cast<size_t>(d.dims.n_embd);
  const int T = static_cast<int>(rows.size() / E);
  std::vector<double> x = rows;
  // Scales every row, so audio rows spliced in by the caller are multiplied just like token rows.
  for (double& v : x) v *= d.embedding_multiplier;
  std::vector<int> positions(static_cast<size_t>(T));
  // The whole sequence is computed in one go with positions from 0; there is no cache to continue
  // from.
  for (int t = 0; t < T; ++t) positions[static_cast<size_t>(t)] = t;
  for (const CausalRefWeights& w : d.layers) x = causal_ref_layer(d.dims, w, x, positions).y;
  // Only the last row goes through the final norm and the head, so at least one input row is
  // needed.
  const double* last = x.data() + static_cast<size_t>(T - 1) * E;
  double ss = 0.0;
  for (size_t i = 0; i < E; ++i) ss += last[i] * last[i];
  // RMS norm: no mean is subtracted, and eps is added inside the root.
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(E) + d.dims.eps);
  std::vector<double> h(E);
  for (size_t i = 0; i < E; ++i) h[i] = last[i] * r * d.output_norm[i];
  const double scale = d.logits_scaling > 0.0 ? 1.0 / d.logits_scaling : 1.0;
  std::vector<double> logits(static_cast<size_t>(d.vocab), 0.0);
  for (size_t v = 0; v < logits.size(); ++v) {
    double dot = 0.0;
    for (size_t i = 0; i < E; ++i) dot += static_cast<double>(d.head[v * E + i]) * h[i];
    logits[v] = dot * scale;
  }
  return logits;
}

}  // namespace testkit
