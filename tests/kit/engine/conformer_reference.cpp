/*
 * Computes a conformer block and its subsampling front with plain loops, so that faster builders
 * have values to be compared with. conformer_ref_weights and pre_encode_ref_weights draw seeded
 * weights; ref_conformer_block then chains feed-forward, attention, convolution and a second
 * feed-forward, while ref_pre_encode turns mel frames into block inputs. The block's learned
 * matrix products run through ref_linear, which obeys the shared setting
 * reference_product_rounding(), so that setting must be chosen before a call. The front's
 * convolutions ignore it; only its final projection follows it.
 */
#include "kit/engine/conformer_reference.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/operand_rounding.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace testkit {

namespace {

// Marks keys outside the attention band; the softmax gives them weight zero.
constexpr double kInf = std::numeric_limits<double>::infinity();

// For very negative x the exponential overflows to infinity and the quotient becomes zero, not
// NaN.
double silu(double x) { return x / (1.0 + std::exp(-x)); }
double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Maps a draw x to offset + scale * x: with scale 0.25 and offset 1, a draw of -1 becomes 0.75 and
// a draw of 1 becomes 1.25.
std::vector<float> scaled(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
  std::vector<float> v = random_values(n, seed);
  for (float& x : v) x = offset + scale * x;
  return v;
}

}  // namespace

// The first extent is the length of one stored row, which conformer_ref_weights also takes as the
// fan-in. The default case covers the norm slots and the biases that are d_model long, so a new
// slot of another size needs its own case.
std::vector<int64_t> ConformerRefWeights::extents(const ConformerRefDims& d, int s) {
  const int64_t D = d.d_model, F = d.d_ff, dk = d.d_model / d.n_head;
  switch (s) {
    case kFf1W1: case kFf2W1: return {D, F};
    case kFf1B1: case kFf2B1: return {F};
    case kFf1W2: case kFf2W2: return {F, D};
    case kQW: case kKW: case kVW: case kOutW: case kPosW: case kPw2W: return {D, D};
    case kPosU: case kPosV: return {dk, d.n_head};
    case kPw1W: return {D, 2 * D};
    case kPw1B: return {2 * D};
    case kDwW: return {d.kernel, D};
    default: return {D};
  }
}

// Each slot draws from its own seed, seed * 131 + s. There are fewer than 131 slots, so the ranges
// of neighbouring seeds do not overlap: seed 1 starts at 131 and seed 2 at 262.
ConformerRefWeights conformer_ref_weights(const ConformerRefDims& d, uint32_t seed, bool biases) {
  ConformerRefWeights w;
  for (int s = 0; s < kConformerSlots; ++s) {
    const std::vector<int64_t> ne = ConformerRefWeights::extents(d, s);
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    const uint32_t sd = seed * 131u + static_cast<uint32_t>(s);
    const bool is_norm_weight = s == kNormFf1W || s == kNormAttW || s == kNormConvW || s == kNormFf2W ||
                                s == kNormOutW || s == kLnW || s == kBnScale;
    const bool is_norm_bias = s == kNormFf1B || s == kNormAttB || s == kNormConvB || s == kNormFf2B ||
                              s == kNormOutB || s == kLnB || s == kBnShift;
    // Only these slots become empty when biases is false. The norm shifts and the two position
    // biases keep their values, and attention indexes kPosU and kPosV without testing for empty.
    const bool is_bias = s == kFf1B1 || s == kFf1B2 || s == kQB || s == kKB || s == kVB || s == kOutB ||
                         s == kPw1B || s == kDwB || s == kPw2B || s == kFf2B1 || s == kFf2B2;
    if (is_norm_weight)
      w.slot[s] = scaled(n, sd, 0.25f, 1.0f);
    else if (is_norm_bias || s == kPosU || s == kPosV)
      w.slot[s] = scaled(n, sd, 0.2f);
    else if (is_bias)
      w.slot[s] = biases ? scaled(n, sd, 0.2f) : std::vector<float>{};
    else
      w.slot[s] = scaled(n, sd, 1.0f / std::sqrt(static_cast<float>(ne[0])));
  }
  return w;
}

// Normalises each frame by its own mean and population variance (divided by n, not n - 1). An
// empty w means scale 1 and an empty b means shift 0.
Rows ref_layer_norm(const Rows& x, const std::vector<float>& w, const std::vector<float>& b) {
  Rows y = x;
  for (auto& row : y) {
    double mean = 0.0, var = 0.0;
    for (double v : row) mean += v;
    mean /= static_cast<double>(row.size());
    for (double v : row) var += (v - mean) * (v - mean);
    var /= static_cast<double>(row.size());
    // The epsilon sits inside the root, so a constant row with variance 0 yields zeros plus the
    // shift and no division by zero.
    const double r = 1.0 / std::sqrt(var + 1e-5);
    for (size_t i = 0; i < row.size(); ++i)
      row[i] = (row[i] - mean) * r * (w.empty() ? 1.0 : w[i]) + (b.empty() ? 0.0 : b[i]);
  }
  return y;
}

// Under kF16 both operands are rounded before the product; under kQ8Blocks only the activations
// are, and the weights are used as passed. The bias and the running sum keep their precision in
// either mode.
Rows ref_linear(const Rows& x_in, const std::vector<float>& w_in, const std::vector<float>& b, int out) {
  const bool half = reference_product_rounding() == OperandRounding::kF16;
  const bool blocks = reference_product_rounding() == OperandRounding::kQ8Blocks;
  Rows rounded_x;
  std::vector<float> rounded_w;
  if (half) {
    for (const auto& r : x_in) rounded_x.push_back(round_f16(r));
    for (float v : w_in) rounded_w.push_back(static_cast<float>(round_f16(v)));
  } else if (blocks) {
    // Rounding here takes a whole row, because values of a block are rounded together; the input
    // rows must therefore not be split or reordered first.
    for (const auto& r : x_in) rounded_x.push_back(round_q8_blocks(r));
  }
  // These references pick the rounded copies or the caller's data without copying, so the rounded
  // containers have to live until the loops end.
  const Rows& x = half || blocks ? rounded_x : x_in;
  const std::vector<float>& w = half ? rounded_w : w_in;
  Rows y(x.size(), std::vector<double>(static_cast<size_t>(out), 0.0));
  for (size_t t = 0; t < x.size(); ++t) {
    const size_t in = x[t].size();
    for (size_t o = 0; o < static_cast<size_t>(out); ++o) {
      double s = b.empty() ? 0.0 : b[o];
      // Row o of the weights starts at o * in: with 3 inputs, output 1 and input 2 read w[5].
      for (size_t i = 0; i < in; ++i) s += static_cast<double>(w[o * in + i]) * x[t][i];
      y[t][o] = s;
    }
  }
  return y;
}

// Reads six consecutive slots from first on: norm weight and bias, then weight and bias of the
// widening and of the narrowing product. The enum must keep that order for both feed-forward
// groups. The residual is included in the result, and x needs at least one row because x[0] gives
// the output width.
Rows ref_ffn(const Rows& x, const ConformerRefWeights& w, int first, int d_ff) {
  Rows h = ref_layer_norm(x, w.slot[first], w.slot[first + 1]);
  h = ref_linear(h, w.slot[first + 2], w.slot[first + 3], d_ff);
  for (auto& row : h)
    for (double& v : row) v = silu(v);
  h = ref_linear(h, w.slot[first + 4], w.slot[first + 5], static_cast<int>(x[0].size()));
  Rows y = x;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += 0.5 * h[t][i];
  return y;
}

// Returns the projected attention output without the residual. Keys and values given through kg
// and vg count as already projected, and when both are set xkv is not read. The position rows are
// ordered from the most distant past key to the most distant future one.
Rows ref_rel_pos_mhsa(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& xq, const Rows& xkv,
                      const Rows& pos, const AttnRef& geo, const Rows* kg, const Rows* vg, bool projected) {
  const int D = d.d_model, H = d.n_head, dk = D / H;
  const Rows q = ref_linear(xq, w.slot[kQW], w.slot[kQB], D);
  const Rows k = kg != nullptr ? *kg : ref_linear(xkv, w.slot[kKW], w.slot[kKB], D);
  const Rows v = vg != nullptr ? *vg : ref_linear(xkv, w.slot[kVW], w.slot[kVB], D);
  // The position projection has no bias slot, hence the empty vector.
  const Rows p = projected ? pos : ref_linear(pos, w.slot[kPosW], {}, D);
  const int T_q = static_cast<int>(q.size()), T_kv = static_cast<int>(k.size());
  const double s = 1.0 / std::sqrt(static_cast<double>(dk));
  // Stands in for window positions that lie before the first or after the last key frame.
  const std::vector<double> zero(static_cast<size_t>(D), 0.0);
  Rows out(static_cast<size_t>(T_q), std::vector<double>(static_cast<size_t>(D), 0.0));
  const bool chunked = geo.chunk > 0;
  // A chunk size above zero takes precedence over the band limits.
  const bool band = !chunked && geo.left >= 0 && geo.right >= 0;
  for (int i = 0; i < T_q; ++i) {
    // Splits the query into chunk index and position within the chunk: with chunk 4, query 6 is
    // position 2 of chunk 1. Without chunks the position is the query index itself.
    const int jc = chunked ? i / geo.chunk : 0, li = chunked ? i % geo.chunk : i;
    const int n_keys = chunked ? geo.window : T_kv;
    for (int h = 0; h < H; ++h) {
      std::vector<double> score(static_cast<size_t>(n_keys));
      for (int m = 0; m < n_keys; ++m) {
        // The window begins pad frames before its chunk. With chunk 4 and pad 2, chunk 1 starts at
        // key 2, while chunk 0 starts at key -2 and reads the zero vector there.
        const int gk = chunked ? jc * geo.chunk - geo.pad + m : m;
        const std::vector<double>& km = gk >= 0 && gk < T_kv ? k[static_cast<size_t>(gk)] : zero;
        // Full attention needs T_q + T_kv - 1 position rows. With three queries and three keys,
        // query 2 and key 0 use row 0, equal indices use row 2, and query 0 with key 2 uses row 4.
        // Earlier keys in front of the new ones are covered too, since they only lengthen T_kv.
        // Chunks need chunk + window - 1 rows.
        int prow = chunked ? geo.chunk - 1 - li + m : T_q - 1 - i + m;
        double extra = 0.0;
        if (band) {
          // The band compares the two indices directly, so queries and keys must start at the same
          // frame.
          const int rel = i - m;
          if (rel > geo.left || rel < -geo.right) {
            score[static_cast<size_t>(m)] = -kInf;
            continue;
          }
          // The band has left + right + 1 position rows: with left 2 and right 1, distance 2 uses
          // row 0 and distance -1 uses row 3.
          prow = geo.left - rel;
        }
        // Chunked attention requires chunk_mask to be set. A padded slot has a zero key but still
        // gets a position score, so only a mask value can keep it out of the softmax.
        if (chunked) extra += (*geo.chunk_mask)[(static_cast<size_t>(jc) * geo.chunk + li) * geo.window + m];
        if (geo.extra != nullptr)
          extra += chunked ? (*geo.extra)[(static_cast<size_t>(jc) * geo.chunk + li) * geo.window + m]
                           : (*geo.extra)[static_cast<size_t>(i) * T_kv + m];
        // ac scores content with the kPosU bias, bd scores relative position with the kPosV bias.
        // Both biases are indexed by the flat channel c, head after head.
        double ac = 0.0, bd = 0.0;
        for (int e = 0; e < dk; ++e) {
          const size_t c = static_cast<size_t>(h * dk + e);
          const double qi = q[static_cast<size_t>(i)][c];
          ac += (qi + w.slot[kPosU][c]) * km[c];
          bd += (qi + w.slot[kPosV][c]) * p[static_cast<size_t>(prow)][c];
        }
        // The masks are added before the scaling, so a finite mask value is also multiplied by 1 /
        // sqrt(dk).
        score[static_cast<size_t>(m)] = s * (ac + bd + extra);
      }
      // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow. Each query
      // needs at least one finite score, because the weights are divided by their sum.
      const double mx = *std::max_element(score.begin(), score.end());
      double sum = 0.0;
      for (double& e : score) sum += (e = std::isinf(e) ? 0.0 : std::exp(e - mx));
      for (int m = 0; m < n_keys; ++m) {
        // Values use the same frame lookup as keys. A padded slot that was not masked thus adds
        // nothing itself but still takes its share of the weight.
        const int gk = chunked ? jc * geo.chunk - geo.pad + m : m;
        const std::vector<double>& vm = gk >= 0 && gk < T_kv ? v[static_cast<size_t>(gk)] : zero;
        for (int e = 0; e < dk; ++e)
          out[static_cast<size_t>(i)][static_cast<size_t>(h * dk + e)] +=
              score[static_cast<size_t>(m)] / sum * vm[static_cast<size_t>(h * dk + e)];
      }
    }
  }
  return ref_linear(out, w.slot[kOutW], w.slot[kOutB], D);
}

namespace {

// The pointwise convolutions' kernels are never stored quantised, so their
// products keep exact activations under kQ8Blocks.
Rows ref_pointwise(const Rows& x, const std::vector<float>& w, const std::vector<float>& b, int out) {
  // This is a reference to the shared setting, so the change below reaches ref_linear. It must be
  // put back before returning, or later products would lose their rounding. kF16 stays in force
  // here.
  OperandRounding& rounding = reference_product_rounding();
  const OperandRounding kept = rounding;
  if (rounding == OperandRounding::kQ8Blocks) rounding = OperandRounding::kNone;
  Rows y = ref_linear(x, w, b, out);
  rounding = kept;
  return y;
}

}  // namespace

// Expects input that is already normalised and returns the result without the residual;
// ref_conformer_block supplies both. The output has T + l + r - K + 1 frames, so the pads must add
// up to K - 1 for the residual to line up: with kernel 9, 4 and 4 or 8 and 0.
Rows ref_conv_module(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& u, const ConvRef& c) {
  const int C = d.d_model, K = d.kernel, T = static_cast<int>(u.size());
  const Rows y = ref_pointwise(u, w.slot[kPw1W], w.slot[kPw1B], 2 * C);
  Rows g(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(C)));
  for (int t = 0; t < T; ++t)
    for (int ch = 0; ch < C; ++ch) {
      // Gated linear unit: the first C channels are the signal, the second C channels their gates.
      g[static_cast<size_t>(t)][static_cast<size_t>(ch)] =
          y[static_cast<size_t>(t)][static_cast<size_t>(ch)] * sigmoid(y[static_cast<size_t>(t)][static_cast<size_t>(C + ch)]);
      // Masking comes before the depthwise convolution, so masked frames cannot leak into their
      // neighbours through the kernel.
      if (c.time_mask != nullptr) g[static_cast<size_t>(t)][static_cast<size_t>(ch)] *= (*c.time_mask)[static_cast<size_t>(t)];
    }
  // The pads count only when both are non-negative; otherwise the padding is symmetric, which
  // keeps the length for an odd kernel.
  const bool explicit_pads = c.pad_left >= 0 && c.pad_right >= 0;
  const int l = explicit_pads ? c.pad_left : (K - 1) / 2, r = explicit_pads ? c.pad_right : (K - 1) / 2;
  Rows ext;
  const std::vector<double> zero(static_cast<size_t>(C), 0.0);
  // The cache holds gated frames of the previous piece and is read only for unequal pads. It must
  // have at least l rows.
  for (int i = 0; i < l; ++i) ext.push_back(l != r && c.cache != nullptr ? (*c.cache)[static_cast<size_t>(i)] : zero);
  ext.insert(ext.end(), g.begin(), g.end());
  // Taken before the right padding is appended, so the zeros never enter the cache. With l = 8 and
  // 3 new frames, it keeps 5 older rows and the 3 new ones.
  if (c.cache_out != nullptr && l != r) c.cache_out->assign(ext.end() - l, ext.end());
  for (int i = 0; i < r; ++i) ext.push_back(zero);
  const int T_out = static_cast<int>(ext.size()) - K + 1;
  Rows z(static_cast<size_t>(T_out), std::vector<double>(static_cast<size_t>(C), 0.0));
  for (int t = 0; t < T_out; ++t)
    for (int ch = 0; ch < C; ++ch) {
      // Each channel has its own K weights and sees no other channel. The kernel is applied
      // unflipped, with weight 0 on the oldest frame.
      double s = w.slot[kDwB].empty() ? 0.0 : w.slot[kDwB][static_cast<size_t>(ch)];
      for (int k = 0; k < K; ++k)
        s += ext[static_cast<size_t>(t + k)][static_cast<size_t>(ch)] * w.slot[kDwW][static_cast<size_t>(ch * K + k)];
      z[static_cast<size_t>(t)][static_cast<size_t>(ch)] = s;
    }
  if (c.layer_norm) {
    z = ref_layer_norm(z, w.slot[kLnW], w.slot[kLnB]);
  } else {
    // Batch norm is already folded into one scale and shift per channel, so no statistics are
    // computed from the input.
    for (auto& row : z)
      for (int ch = 0; ch < C; ++ch)
        row[static_cast<size_t>(ch)] = row[static_cast<size_t>(ch)] * w.slot[kBnScale][static_cast<size_t>(ch)] +
                                       w.slot[kBnShift][static_cast<size_t>(ch)];
  }
  for (auto& row : z)
    for (double& v : row) v = silu(v);
  return ref_pointwise(z, w.slot[kPw2W], w.slot[kPw2B], C);
}

// Attention and convolution results are added to their unnormalised inputs here, while ref_ffn
// adds its own residual. Caches of projected keys and values win over att_cache; with neither, the
// block attends to its own frames.
Rows ref_conformer_block(const ConformerRefDims& d, const ConformerRefWeights& w, const Rows& x, const Rows& pos,
                         const BlockRef& b, Rows* keys, Rows* values, Rows* history) {
  const Rows x1 = ref_ffn(x, w, kNormFf1W, d.d_ff);
  const Rows m = ref_layer_norm(x1, w.slot[kNormAttW], w.slot[kNormAttB]);
  Rows attn;
  // Both caches must be present for this path. Earlier frames go first, as the position rows
  // assume, and the returned keys and values contain the cached part untrimmed, leaving any
  // cropping to the caller.
  if (b.k_cache != nullptr && b.v_cache != nullptr) {
    Rows k = *b.k_cache, v = *b.v_cache;
    const Rows kn = ref_linear(m, w.slot[kKW], w.slot[kKB], d.d_model);
    const Rows vn = ref_linear(m, w.slot[kVW], w.slot[kVB], d.d_model);
    k.insert(k.end(), kn.begin(), kn.end());
    v.insert(v.end(), vn.begin(), vn.end());
    if (keys != nullptr) *keys = k;
    if (values != nullptr) *values = v;
    attn = ref_rel_pos_mhsa(d, w, m, {}, pos, b.attn, &k, &v);
  } else if (b.att_cache != nullptr) {
    // This cache stores normalised attention inputs, not projections, so the whole history is
    // projected again on each call.
    Rows hist = *b.att_cache;
    hist.insert(hist.end(), m.begin(), m.end());
    if (history != nullptr) *history = hist;
    attn = ref_rel_pos_mhsa(d, w, m, hist, pos, b.attn);
  } else {
    attn = ref_rel_pos_mhsa(d, w, m, m, pos, b.attn);
  }
  Rows x2 = x1;
  for (size_t t = 0; t < x2.size(); ++t)
    for (size_t i = 0; i < x2[t].size(); ++i) x2[t][i] += attn[t][i];
  const Rows conv = ref_conv_module(d, w, ref_layer_norm(x2, w.slot[kNormConvW], w.slot[kNormConvB]), b.conv);
  Rows x3 = x2;
  for (size_t t = 0; t < x3.size(); ++t)
    for (size_t i = 0; i < x3[t].size(); ++i) x3[t][i] += conv[t][i];
  const Rows x4 = ref_ffn(x3, w, kNormFf2W, d.d_ff);
  return ref_layer_norm(x4, w.slot[kNormOutW], w.slot[kNormOutB]);
}

// Draws each tensor from its own offset to the seed. The 3x3 filters see 9 inputs per output, as
// conv0 reads one channel and the others are depthwise, which gives the scale 1/3.
PreEncodeRefWeights pre_encode_ref_weights(int channels, int bins, int d_model, bool causal, uint32_t seed) {
  PreEncodeRefWeights w;
  w.channels = channels;
  const size_t C = static_cast<size_t>(channels);
  w.conv0_w = scaled(9 * C, seed + 1, 1.0f / 3.0f);
  w.conv0_b = scaled(C, seed + 2, 0.1f);
  w.conv2_w = scaled(9 * C, seed + 3, 1.0f / 3.0f);
  w.conv2_b = scaled(C, seed + 4, 0.1f);
  w.conv3_w = scaled(C * C, seed + 5, 1.0f / std::sqrt(static_cast<float>(C)));
  w.conv3_b = scaled(C, seed + 6, 0.1f);
  w.conv5_w = scaled(9 * C, seed + 7, 1.0f / 3.0f);
  w.conv5_b = scaled(C, seed + 8, 0.1f);
  w.conv6_w = scaled(C * C, seed + 9, 1.0f / std::sqrt(static_cast<float>(C)));
  w.conv6_b = scaled(C, seed + 10, 0.1f);
  int f = bins;
  // Follows the frequency width through three halvings, and must agree with the width
  // ref_pre_encode flattens. 128 bins become 65, 33, 17 when causal and 64, 32, 16 otherwise.
  for (int i = 0; i < 3; ++i) f = causal ? f / 2 + 1 : (f + 2 - 3) / 2 + 1;
  const size_t in = C * static_cast<size_t>(f);
  w.out_w = scaled(in * static_cast<size_t>(d_model), seed + 11, 1.0f / std::sqrt(static_cast<float>(in)));
  w.out_b = scaled(static_cast<size_t>(d_model), seed + 12, 0.1f);
  return w;
}

namespace {

// 3x3, stride 2; `depthwise` applies filter c to channel c only.
Map conv3x3(const Map& in, const std::vector<float>& w, const std::vector<float>& b, int out_c, int pad,
            bool depthwise) {
  const int C = static_cast<int>(in.size()), H = static_cast<int>(in[0].size()), W = static_cast<int>(in[0][0].size());
  // With pad 2 an odd size gives one more than H / 2 + 1: 65 becomes 34, not 33. ref_pre_encode
  // clears or crops that surplus.
  const int Ho = (H + 2 * pad - 3) / 2 + 1, Wo = (W + 2 * pad - 3) / 2 + 1;
  Map out(static_cast<size_t>(out_c), Rows(static_cast<size_t>(Ho), std::vector<double>(static_cast<size_t>(Wo))));
  for (int oc = 0; oc < out_c; ++oc)
    for (int y = 0; y < Ho; ++y)
      for (int x = 0; x < Wo; ++x) {
        double s = b[static_cast<size_t>(oc)];
        for (int ic = depthwise ? oc : 0; ic < (depthwise ? oc + 1 : C); ++ic)
          for (int kh = 0; kh < 3; ++kh)
            for (int kw = 0; kw < 3; ++kw) {
              const int yy = 2 * y - pad + kh, xx = 2 * x - pad + kw;
              // Skipping positions outside the map has the effect of zero padding.
              if (yy < 0 || yy >= H || xx < 0 || xx >= W) continue;
              // Weights are ordered by output channel, input channel, kernel row and kernel
              // column; the depthwise form has no input channel index.
              const size_t wi = depthwise ? static_cast<size_t>((oc * 3 + kh) * 3 + kw)
                                          : static_cast<size_t>(((oc * C + ic) * 3 + kh) * 3 + kw);
              s += in[static_cast<size_t>(ic)][static_cast<size_t>(yy)][static_cast<size_t>(xx)] * w[wi];
            }
        out[static_cast<size_t>(oc)][static_cast<size_t>(y)][static_cast<size_t>(x)] = s;
      }
  return out;
}

// Mixes channels at one position, with as many outputs as inputs. It writes to a copy because each
// output still needs the original channels.
Map pointwise(const Map& in, const std::vector<float>& w, const std::vector<float>& b) {
  const size_t C = in.size();
  Map out = in;
  for (size_t oc = 0; oc < C; ++oc)
    for (size_t y = 0; y < in[0].size(); ++y)
      for (size_t x = 0; x < in[0][0].size(); ++x) {
        double s = b[oc];
        for (size_t ic = 0; ic < C; ++ic) s += in[ic][y][x] * w[oc * C + ic];
        out[oc][y][x] = s;
      }
  return out;
}

void relu(Map& m) {
  for (auto& c : m)
    for (auto& row : c)
      for (double& v : row) v = std::max(v, 0.0);
}

// An empty mask leaves the map alone; otherwise it needs one factor per time row.
void frame_mask(Map& m, const std::vector<double>& mask) {
  if (mask.empty()) return;
  for (auto& c : m)
    for (size_t y = 0; y < c.size(); ++y)
      for (double& v : c[y]) v *= mask[y];
}

// Keeps the first h frames and w frequencies and clears the rest without changing the map's size.
void zero_past(Map& m, int w, int h) {
  for (auto& c : m)
    for (size_t y = 0; y < c.size(); ++y)
      for (size_t x = 0; x < c[y].size(); ++x)
        if (static_cast<int>(y) >= h || static_cast<int>(x) >= w) c[y][x] = 0.0;
}

}  // namespace

// Runs three stride-2 stages, each followed by its mask. With separate_masks the depthwise and
// pointwise halves of stages two and three have their own masks (s2 then e2, s3 then e3);
// otherwise s2 and s3 apply once, after the activation.
Rows ref_pre_encode(const PreEncodeRefWeights& w, const std::vector<std::vector<double>>& mel, int d_model,
                    bool causal, bool separate_masks, const PreEncodeRefMasks* masks,
                    std::vector<std::array<int, 2>>* sizes) {
  const int pad = causal ? 2 : 1, C = w.channels;
  Map x{mel};
  int ew = static_cast<int>(mel[0].size()), eh = static_cast<int>(mel.size());
  // Records the size the convolution produced, before surplus rows are cleared.
  auto note = [&](const Map& m) {
    if (sizes != nullptr) sizes->push_back({static_cast<int>(m[0][0].size()), static_cast<int>(m[0].size())});
  };
  x = conv3x3(x, w.conv0_w, w.conv0_b, C, pad, false);
  relu(x);
  note(x);
  if (masks != nullptr) frame_mask(x, masks->s1);
  // ew and eh track the valid width and height and are halved in the call itself, so each stage
  // must update them exactly once. The surplus is zeroed here, as it would otherwise feed the next
  // convolution.
  if (causal) zero_past(x, ew = ew / 2 + 1, eh = eh / 2 + 1);
  x = conv3x3(x, w.conv2_w, w.conv2_b, C, pad, true);
  if (masks != nullptr && separate_masks) frame_mask(x, masks->s2);
  x = pointwise(x, w.conv3_w, w.conv3_b);
  relu(x);
  note(x);
  if (masks != nullptr) frame_mask(x, separate_masks ? masks->e2 : masks->s2);
  if (causal) zero_past(x, ew = ew / 2 + 1, eh = eh / 2 + 1);
  x = conv3x3(x, w.conv5_w, w.conv5_b, C, pad, true);
  if (masks != nullptr && separate_masks) frame_mask(x, masks->s3);
  x = pointwise(x, w.conv6_w, w.conv6_b);
  relu(x);
  note(x);
  if (masks != nullptr) frame_mask(x, separate_masks ? masks->e3 : masks->s3);
  int F = static_cast<int>(x[0][0].size()), T = static_cast<int>(x[0].size());
  // The last stage drops the surplus instead of clearing it, so that C * F matches the input width
  // of out_w.
  if (causal) {
    F = std::min(F, ew / 2 + 1);
    T = std::min(T, eh / 2 + 1);
  }
  // Each frame lists the frequencies of channel 0, then those of channel 1: with F = 17, channel 1
  // starts at index 17.
  Rows flat(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(C * F)));
  for (int t = 0; t < T; ++t)
    for (int c = 0; c < C; ++c)
      for (int f = 0; f < F; ++f)
        flat[static_cast<size_t>(t)][static_cast<size_t>(c * F + f)] =
            x[static_cast<size_t>(c)][static_cast<size_t>(t)][static_cast<size_t>(f)];
  return ref_linear(flat, w.out_w, w.out_b, d_model);
}

}  // namespace testkit
