/*
 * Computes the encoder's expected output step by step from the weights in a fixture's builder. The
 * mel rows pass through the subsampling front, whose output length sets the size of the positional
 * table; the blocks then run in order, each on the rows of the one before, and an optional
 * projection ends the path. Weights are looked up by name, so the names here must match those the
 * fixture writer uses.
 */
#include "kit/engine/fastconformer_reference.hpp"

#include <cmath>

namespace testkit {

std::vector<float> builder_values(const GgufBuilder& b, const std::string& name) {
  // The search by name comes first so that an absent tensor, such as a bias the fixture leaves
  // out, gives an empty vector and never reaches stored_values.
  for (const std::string& n : b.tensor_names())
    if (n == name) return b.stored_values(name);
  return {};
}

// Row r stands for the offset T - 1 - r, so T = 3 gives 2, 1, 0, -1, -2. With D = 4 the two
// frequencies are 1 and 0.01, and the middle row is 0, 1, 0, 1. T must be at least 1, or the row
// count goes negative.
Rows fastconformer_ref_positions(int D, int T) {
  const int P = 2 * T - 1;
  Rows rows(static_cast<size_t>(P), std::vector<double>(static_cast<size_t>(D), 0.0));
  for (int r = 0; r < P; ++r) {
    const double pos = T - 1 - r;
    for (int j = 0; j < D / 2; ++j) {
      const double f = std::exp(-2.0 * j * std::log(10000.0) / D);
      rows[static_cast<size_t>(r)][static_cast<size_t>(2 * j)] = std::sin(pos * f);
      rows[static_cast<size_t>(r)][static_cast<size_t>(2 * j + 1)] = std::cos(pos * f);
    }
  }
  return rows;
}

Rows fastconformer_ref_encoder(const GgufBuilder& b, const FastConformerFixture& f,
                               const std::vector<std::vector<double>>& mel, const std::string& prefix,
                               const std::string& proj, int max_blocks) {
  const int D = f.d_model;
  PreEncodeRefWeights pw;
  pw.channels = f.channels;
  const std::string p = prefix + "pre_encode.";
  const std::pair<std::vector<float>*, const char*> front[] = {
      {&pw.conv0_w, "conv.0.weight"}, {&pw.conv0_b, "conv.0.bias"}, {&pw.conv2_w, "conv.2.weight"},
      {&pw.conv2_b, "conv.2.bias"},   {&pw.conv3_w, "conv.3.weight"}, {&pw.conv3_b, "conv.3.bias"},
      {&pw.conv5_w, "conv.5.weight"}, {&pw.conv5_b, "conv.5.bias"}, {&pw.conv6_w, "conv.6.weight"},
      {&pw.conv6_b, "conv.6.bias"},   {&pw.out_w, "out.weight"},    {&pw.out_b, "out.bias"}};
  for (const auto& [slot, name] : front) *slot = builder_values(b, p + name);
  Rows x = ref_pre_encode(pw, mel, D, false, false, nullptr);
  const int T = static_cast<int>(x.size());
  // The table depends on the length after subsampling, not on the mel length, and one table serves
  // all blocks.
  const Rows pos = fastconformer_ref_positions(D, T);
  ConformerRefDims d;
  d.d_model = D;
  d.n_head = f.heads;
  d.d_ff = f.d_ff;
  d.kernel = f.kernel;
  // A negative max_blocks runs all layers, 0 returns the front's output (projected if asked), and
  // a number above the layer count is cut to it. This lets a test compare the graph after a chosen
  // block.
  const int n = max_blocks >= 0 ? std::min(max_blocks, f.layers) : f.layers;
  for (int i = 0; i < n; ++i) {
    const std::string bp = prefix + "blocks." + std::to_string(i) + ".";
    ConformerRefWeights w;
    const std::pair<int, const char*> names[] = {
        {kNormFf1W, "norm_ff1.weight"}, {kNormFf1B, "norm_ff1.bias"}, {kFf1W1, "ff1.linear1.weight"},
        {kFf1B1, "ff1.linear1.bias"}, {kFf1W2, "ff1.linear2.weight"}, {kFf1B2, "ff1.linear2.bias"},
        {kNormAttW, "norm_attn.weight"}, {kNormAttB, "norm_attn.bias"}, {kQW, "attn.linear_q.weight"},
        {kQB, "attn.linear_q.bias"}, {kKW, "attn.linear_k.weight"}, {kKB, "attn.linear_k.bias"},
        {kVW, "attn.linear_v.weight"}, {kVB, "attn.linear_v.bias"}, {kOutW, "attn.linear_out.weight"},
        {kOutB, "attn.linear_out.bias"}, {kPosW, "attn.linear_pos.weight"}, {kPosU, "attn.pos_bias_u"},
        {kPosV, "attn.pos_bias_v"}, {kNormConvW, "norm_conv.weight"}, {kNormConvB, "norm_conv.bias"},
        {kPw1W, "conv.pointwise1.weight"}, {kPw1B, "conv.pointwise1.bias"}, {kDwW, "conv.depthwise.weight"},
        {kDwB, "conv.depthwise.bias"}, {kPw2W, "conv.pointwise2.weight"}, {kPw2B, "conv.pointwise2.bias"},
        {kNormFf2W, "norm_ff2.weight"}, {kNormFf2B, "norm_ff2.bias"}, {kFf2W1, "ff2.linear1.weight"},
        {kFf2B1, "ff2.linear1.bias"}, {kFf2W2, "ff2.linear2.weight"}, {kFf2B2, "ff2.linear2.bias"},
        {kNormOutW, "norm_out.weight"}, {kNormOutB, "norm_out.bias"}};
    // Without fixture biases their slots are left empty, not filled with zeros.
    for (const auto& [slot, name] : names) w.slot[static_cast<size_t>(slot)] = builder_values(b, bp + name);
    const std::vector<float> g = builder_values(b, bp + "conv.bn.weight"), be = builder_values(b, bp + "conv.bn.bias");
    const std::vector<float> mu = builder_values(b, bp + "conv.bn.running_mean");
    const std::vector<float> var = builder_values(b, bp + "conv.bn.running_var");
    std::vector<float> scale(g.size()), shift(g.size());
    // Folds g * (x - mu) / sqrt(var + 1e-5) + be into x * scale + shift. With g = 1, var = 0.64,
    // mu = 0.08 and be = 0.05, scale is about 1.25 and shift about -0.05. The statistics are read
    // at each index of g, so the fixture must have batch_norm set.
    for (size_t c = 0; c < g.size(); ++c) {
      const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      scale[c] = static_cast<float>(s);
      // The shift uses the double s, not the rounded float scale, so rounding happens once.
      shift[c] = static_cast<float>(be[c] - mu[c] * s);
    }
    w.slot[kBnScale] = scale;
    w.slot[kBnShift] = shift;
    x = ref_conformer_block(d, w, x, pos, BlockRef{});
  }
  if (!proj.empty()) {
    // The bias must be in the builder even if it is all zeros, since its length gives the output
    // width.
    const std::vector<float> pb = builder_values(b, proj + ".bias");
    x = ref_linear(x, builder_values(b, proj + ".weight"), pb, static_cast<int>(pb.size()));
  }
  return x;
}

}  // namespace testkit
