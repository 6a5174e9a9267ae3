/*
 * Computes the encoder output with plain loops, so that a test can compare the graph with
 * something easy to check by eye. Mel frames go through two strided convolutions, then through the
 * conformer blocks, whose weights are looked up by tensor name in the fixture's builder. A valid
 * length is carried along and shrinks with each stride, so that padding frames stay out of the
 * attention and are masked in the convolutions. Rows are indexed [time][channel] throughout.
 */
#include "kit/engine/gigaam_reference.hpp"

#include "kit/engine/operand_rounding.hpp"

#include <cmath>
#include <string>

namespace testkit {
namespace {

// [T][C_in] -> [T'][C_out]: stride 2, padding p each side, kernel
// [K, C_in, C_out] as ggml stores it; ReLU; frames at or past `valid` zero.
// A convolution operand as the reference's rounding takes it.
double operand(double v) {
  // Both factors of a product are rounded when the F16 mode is set, while the sum stays in double.
  // This lets the reference follow a graph whose convolutions work on half-precision operands.
  return reference_product_rounding() == OperandRounding::kF16 ? round_f16(v) : v;
}

// Needs at least one input frame, because the channel count is read from x[0].
Rows pre_conv(const Rows& x, const std::vector<float>& w, const std::vector<float>& bias, int K, int c_out, int valid) {
  const int T = static_cast<int>(x.size()), c_in = static_cast<int>(x[0].size()), p = (K - 1) / 2;
  // With K = 3 the padding is 1, so 10 frames give (10 + 2 - 3) / 2 + 1 = 5, and 9 frames also
  // give 5.
  const int T_out = (T + 2 * p - K) / 2 + 1;
  Rows y(static_cast<size_t>(T_out), std::vector<double>(static_cast<size_t>(c_out), 0.0));
  for (int t = 0; t < T_out; ++t)
    for (int o = 0; o < c_out; ++o) {
      double s = bias[static_cast<size_t>(o)];
      for (int k = 0; k < K; ++k) {
        const int src = 2 * t + k - p;
        // Skipping a tap outside the input is the same as padding with zeros.
        if (src < 0 || src >= T) continue;
        // ggml stores the kernel dimension fastest, then input channels, then output channels,
        // hence (o * c_in + i) * K + k.
        for (int i = 0; i < c_in; ++i)
          s += operand(w[static_cast<size_t>((o * c_in + i) * K + k)]) * operand(x[static_cast<size_t>(src)][static_cast<size_t>(i)]);
      }
      // Without the mask a padding frame would still hold the bias and whatever the kernel reaches
      // from the last real frames.
      y[static_cast<size_t>(t)][static_cast<size_t>(o)] = t < valid ? std::max(s, 0.0) : 0.0;
    }
  return y;
}

// Rotates the input rows first and projects afterwards, so queries and keys come from `r` while
// values come from the unrotated `x`. Keys past `valid` are left out of the softmax; queries past
// it are still computed.
Rows rotary_attention(const Rows& x, const ConformerRefWeights& w, int d, int H, int valid) {
  const int T = static_cast<int>(x.size()), hd = d / H, half = hd / 2;
  Rows r = x;
  for (int t = 0; t < T; ++t)
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < half; ++i) {
        // Channel i of a head is paired with channel i + half, not with its neighbour. For a head
        // of 8 channels, pair 0 turns by t radians and pair 2 by t / sqrt(5000), about 0.014 t.
        const double theta = t * std::pow(5000.0, -2.0 * i / hd);
        const double a = x[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i)];
        const double b = x[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i + half)];
        r[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i)] = a * std::cos(theta) - b * std::sin(theta);
        r[static_cast<size_t>(t)][static_cast<size_t>(h * hd + i + half)] = a * std::sin(theta) + b * std::cos(theta);
      }
  const Rows q = ref_linear(r, w.slot[kQW], w.slot[kQB], d), k = ref_linear(r, w.slot[kKW], w.slot[kKB], d),
             v = ref_linear(x, w.slot[kVW], w.slot[kVB], d);
  const double scale = 1.0 / std::sqrt(static_cast<double>(hd));
  Rows o(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(d), 0.0));
  for (int h = 0; h < H; ++h)
    for (int tq = 0; tq < T; ++tq) {
      // Sizing the scores by `valid` has the effect of a mask that sets padding keys to minus
      // infinity.
      std::vector<double> s(static_cast<size_t>(valid));
      double m = -1e300;
      for (int tk = 0; tk < valid; ++tk) {
        double acc = 0.0;
        for (int i = 0; i < hd; ++i)
          acc += q[static_cast<size_t>(tq)][static_cast<size_t>(h * hd + i)] * k[static_cast<size_t>(tk)][static_cast<size_t>(h * hd + i)];
        s[static_cast<size_t>(tk)] = acc * scale;
        m = std::max(m, s[static_cast<size_t>(tk)]);
      }
      double sum = 0.0;
      // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and the sum
      // is at least 1. The loop overwrites the scores with their exponentials as it adds them up.
      for (double& e : s) sum += (e = std::exp(e - m));
      for (int tk = 0; tk < valid; ++tk)
        for (int i = 0; i < hd; ++i)
          o[static_cast<size_t>(tq)][static_cast<size_t>(h * hd + i)] +=
              s[static_cast<size_t>(tk)] / sum * v[static_cast<size_t>(tk)][static_cast<size_t>(h * hd + i)];
    }
  return ref_linear(o, w.slot[kOutW], w.slot[kOutB], d);
}

// Copies one block's tensors into the slots that the shared conformer routines read. Each pair
// names its slot, so the order of the table does not matter, but a slot left out would reach those
// routines unfilled.
ConformerRefWeights block_weights(const GgufBuilder& b, int l) {
  const std::string p = "enc.blocks." + std::to_string(l) + ".";
  ConformerRefWeights w;
  const std::pair<int, const char*> slots[] = {
      {kNormFf1W, "norm_ff1.weight"},   {kNormFf1B, "norm_ff1.bias"},       {kFf1W1, "ff1.linear1.weight"},
      {kFf1B1, "ff1.linear1.bias"},     {kFf1W2, "ff1.linear2.weight"},     {kFf1B2, "ff1.linear2.bias"},
      {kNormAttW, "norm_attn.weight"},  {kNormAttB, "norm_attn.bias"},      {kQW, "attn.linear_q.weight"},
      {kQB, "attn.linear_q.bias"},      {kKW, "attn.linear_k.weight"},      {kKB, "attn.linear_k.bias"},
      {kVW, "attn.linear_v.weight"},    {kVB, "attn.linear_v.bias"},        {kOutW, "attn.linear_out.weight"},
      {kOutB, "attn.linear_out.bias"},  {kNormConvW, "norm_conv.weight"},   {kNormConvB, "norm_conv.bias"},
      {kPw1W, "conv.pointwise1.weight"}, {kPw1B, "conv.pointwise1.bias"},   {kDwW, "conv.depthwise.weight"},
      {kDwB, "conv.depthwise.bias"},    {kPw2W, "conv.pointwise2.weight"},  {kPw2B, "conv.pointwise2.bias"},
      {kLnW, "conv.ln.weight"},         {kLnB, "conv.ln.bias"},             {kNormFf2W, "norm_ff2.weight"},
      {kNormFf2B, "norm_ff2.bias"},     {kFf2W1, "ff2.linear1.weight"},     {kFf2B1, "ff2.linear1.bias"},
      {kFf2W2, "ff2.linear2.weight"},   {kFf2B2, "ff2.linear2.bias"},       {kNormOutW, "norm_out.weight"},
      {kNormOutB, "norm_out.bias"}};
  for (const auto& [slot, name] : slots) w.slot[static_cast<size_t>(slot)] = b.stored_values(p + name);
  return w;
}

Rows add(const Rows& a, const Rows& b) {
  Rows y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += b[t][i];
  return y;
}

}  // namespace

Rows gigaam_ref_encoder(const GgufBuilder& b, const GigaamFixture& f, const std::vector<float>& mel, int T, int valid,
                        std::map<std::string, Rows>* taps) {
  // Zero, the default, and negative values mean that no frame is padding.
  if (valid <= 0) valid = T;
  Rows x(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(f.mels)));
  // Transposes the band-major input into frame rows. Padding frames are zeroed, so their contents
  // cannot reach valid frames through the kernel.
  for (int t = 0; t < T; ++t)
    for (int m = 0; m < f.mels; ++m)
      x[static_cast<size_t>(t)][static_cast<size_t>(m)] = t < valid ? mel[static_cast<size_t>(m) * T + t] : 0.0;
  // Each stride of 2 halves the valid length, rounding up: 10 valid frames become 5, then 3.
  const int v1 = (valid - 1) / 2 + 1, v2 = (v1 - 1) / 2 + 1;
  Rows y = pre_conv(x, b.stored_values("enc.pre_encode.conv.0.weight"), b.stored_values("enc.pre_encode.conv.0.bias"),
                    f.subs_kernel, f.d_model, v1);
  y = pre_conv(y, b.stored_values("enc.pre_encode.conv.2.weight"), b.stored_values("enc.pre_encode.conv.2.bias"),
               f.subs_kernel, f.d_model, v2);
  if (taps != nullptr) (*taps)["enc.subsample.out"] = y;
  // Dividing by 4 in one step gives the same count, (10 - 1) / 4 + 1 = 3. The cap matters for an
  // even kernel, which can yield fewer rows than that.
  const int Tp = static_cast<int>(y.size()), valid_enc = std::min(Tp, (valid - 1) / 4 + 1);
  ConformerRefDims dims;
  dims.d_model = f.d_model;
  dims.n_head = f.heads;
  dims.d_ff = f.d_ff;
  dims.kernel = f.conv_kernel;
  std::vector<double> time_mask(static_cast<size_t>(Tp), 0.0);
  for (int t = 0; t < valid_enc; ++t) time_mask[static_cast<size_t>(t)] = 1.0;
  ConvRef conv;
  conv.layer_norm = true;
  // The mask is passed by pointer, so `time_mask` has to live through the block loop. It stays
  // unset when there is no padding.
  if (valid_enc < Tp) conv.time_mask = &time_mask;
  for (int l = 0; l < f.layers; ++l) {
    // A block runs feed-forward, attention, convolution, feed-forward and a closing norm.
    // Attention and convolution receive normalised rows and their results are added back here,
    // while ref_ffn takes the rows as they are and its result is used directly.
    const ConformerRefWeights w = block_weights(b, l);
    const Rows a = ref_ffn(y, w, kNormFf1W, f.d_ff);
    const Rows at = add(a, rotary_attention(ref_layer_norm(a, w.slot[kNormAttW], w.slot[kNormAttB]), w, f.d_model,
                                            f.heads, valid_enc));
    const Rows c = add(at, ref_conv_module(dims, w, ref_layer_norm(at, w.slot[kNormConvW], w.slot[kNormConvB]), conv));
    y = ref_layer_norm(ref_ffn(c, w, kNormFf2W, f.d_ff), w.slot[kNormOutW], w.slot[kNormOutB]);
    if (taps != nullptr) {
      // The inner taps exist for the first block only; the block outputs are recorded for all of
      // them.
      if (l == 0) {
        (*taps)["enc.block.0.after_attn"] = at;
        (*taps)["enc.block.0.after_conv"] = c;
      }
      (*taps)["enc.block." + std::to_string(l) + ".out"] = y;
    }
  }
  return y;
}

}  // namespace testkit
