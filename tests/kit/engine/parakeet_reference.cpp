/*
 * Recomputes the outputs of a Parakeet model with plain loops in double precision, from the
 * weights held in a fixture's builder. Mel frames pass through the subsampling front, the optional
 * scaling and speaker kernels, the conformer blocks under one attention mask, and the optional
 * prompt network. The resulting frames feed the CTC projection or, one at a time with a predictor
 * output, the joint. The voice-activity head branches off right after a subsampling pass of its
 * own. The fixture and the builder must describe the same model, since sizes come from one and
 * weights from the other.
 */
#include "kit/engine/parakeet_reference.hpp"

#include "kit/engine/operand_rounding.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

namespace testkit {

namespace {

// For a very negative x the exponential overflows to infinity and the quotient becomes zero, not
// NaN.
double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Looks the name up before reading, so a tensor the fixture leaves out, such as an optional bias,
// gives an empty vector. Callers that index the result directly need the tensor to exist.
std::vector<float> values(const GgufBuilder& b, const std::string& name) {
  const std::vector<std::string> names = b.tensor_names();
  for (const std::string& n : names)
    if (n == name) return b.stored_values(name);
  return {};
}

PreEncodeRefWeights front_weights(const GgufBuilder& b, const ParakeetFixture& f) {
  PreEncodeRefWeights w;
  // Taken from the fixture and not worked out from the weight sizes, so f must be the one the
  // builder was made from.
  w.channels = f.enc.channels;
  const std::string p = "enc.pre_encode.";
  w.conv0_w = values(b, p + "conv.0.weight");
  w.conv0_b = values(b, p + "conv.0.bias");
  w.conv2_w = values(b, p + "conv.2.weight");
  w.conv2_b = values(b, p + "conv.2.bias");
  w.conv3_w = values(b, p + "conv.3.weight");
  w.conv3_b = values(b, p + "conv.3.bias");
  w.conv5_w = values(b, p + "conv.5.weight");
  w.conv5_b = values(b, p + "conv.5.bias");
  w.conv6_w = values(b, p + "conv.6.weight");
  w.conv6_b = values(b, p + "conv.6.bias");
  w.out_w = values(b, p + "out.weight");
  w.out_b = values(b, p + "out.bias");
  return w;
}

ConformerRefWeights block_weights(const GgufBuilder& b, const ParakeetFixture& f, int i) {
  ConformerRefWeights w;
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "enc.blocks.%d.", i);
  const std::string p = prefix;
  // Pairs each slot of the shared block reference with its tensor name. The layer norm slots read
  // the "conv.bn" names because both kinds of normalisation store their weight and bias there.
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
      {kLnW, "conv.bn.weight"}, {kLnB, "conv.bn.bias"}, {kNormFf2W, "norm_ff2.weight"},
      {kNormFf2B, "norm_ff2.bias"}, {kFf2W1, "ff2.linear1.weight"}, {kFf2B1, "ff2.linear1.bias"},
      {kFf2W2, "ff2.linear2.weight"}, {kFf2B2, "ff2.linear2.bias"}, {kNormOutW, "norm_out.weight"},
      {kNormOutB, "norm_out.bias"}};
  for (const auto& [slot, name] : names) w.slot[static_cast<size_t>(slot)] = values(b, p + name);
  // Folds batch normalisation with its running statistics into one scale and one shift per
  // channel: (x - mu) / sqrt(var + eps) * g + be equals x * s + (be - mu * s). With g 2, var 4, mu
  // 1 and be 0.5, s is about 1 and the shift about -0.5.
  if (f.enc.batch_norm) {
    const std::vector<float> g = values(b, p + "conv.bn.weight"), be = values(b, p + "conv.bn.bias");
    const std::vector<float> mu = values(b, p + "conv.bn.running_mean"), var = values(b, p + "conv.bn.running_var");
    std::vector<float> scale(g.size()), shift(g.size());
    for (size_t c = 0; c < g.size(); ++c) {
      // The small constant keeps the root above zero for a channel with no variance, and must
      // equal the one the engine uses for the results to agree.
      const double s = g[c] / std::sqrt(static_cast<double>(var[c]) + 1e-5);
      scale[c] = static_cast<float>(s);
      shift[c] = static_cast<float>(be[c] - mu[c] * s);
    }
    w.slot[kBnScale] = scale;
    w.slot[kBnShift] = shift;
  }
  return w;
}

// The result has the shape of a; b must have at least as many rows and columns.
Rows plus(const Rows& a, const Rows& b) {
  Rows y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += b[t][i];
  return y;
}

Rows relu(Rows x) {
  for (auto& r : x)
    for (double& v : r) v = std::max(v, 0.0);
  return x;
}

}  // namespace

Rows parakeet_ref_positions(int D, int P, int p0) {
  Rows rows(static_cast<size_t>(P), std::vector<double>(static_cast<size_t>(D), 0.0));
  for (int r = 0; r < P; ++r) {
    // Positions count down. For three frames the encoder asks for five rows from p0 = 2, which
    // gives 2, 1, 0, -1, -2.
    const double pos = p0 - r;
    for (int i = 0; i < D / 2; ++i) {
      // The frequency is 10000 to the power -2i / D: 1 for the first pair and, with D = 16, 0.01
      // for i = 4. An odd D would leave its last column zero.
      const double f = std::exp(-std::log(10000.0) * 2.0 * i / D);
      rows[static_cast<size_t>(r)][static_cast<size_t>(2 * i)] = std::sin(pos * f);
      rows[static_cast<size_t>(r)][static_cast<size_t>(2 * i + 1)] = std::cos(pos * f);
    }
  }
  return rows;
}

Rows parakeet_ref_encoder(const GgufBuilder& b, const ParakeetFixture& f, const std::vector<std::vector<double>>& mel,
                          const ParakeetRefAttention& attn, int prompt_id, const ParakeetRefSpeaker* spk,
                          std::map<std::string, Rows>* taps) {
  const int D = f.enc.d_model;
  Rows x = ref_pre_encode(front_weights(b, f), mel, D, f.enc.causal, false, nullptr);
  // Tapped before x-scaling and the speaker kernels, so it shows the bare subsampling output.
  if (taps != nullptr) (*taps)["enc.pre_encode.out"] = x;
  // Multiplies by the root of the width, a factor of 4 for D = 16. It comes before the speaker
  // kernels, which therefore see scaled frames.
  if (f.xscaling)
    for (auto& r : x)
      for (double& v : r) v *= std::sqrt(static_cast<double>(D));
  if (f.speaker_kernels) {
    const std::vector<float> w0 = values(b, "enc.spk_kernel.0.0.weight"), b0 = values(b, "enc.spk_kernel.0.0.bias");
    const std::vector<float> w3 = values(b, "enc.spk_kernel.0.3.weight"), b3 = values(b, "enc.spk_kernel.0.3.bias");
    const std::vector<double>* sm = spk != nullptr ? spk->spk : nullptr;
    const std::vector<double>* bm = spk != nullptr ? spk->bg : nullptr;
    // The kernel's input is a copy weighted by the speaker's activity in each frame. Without a
    // mask the copy stays as it is, the same as a mask of ones. A mask needs an entry for each
    // encoder frame.
    Rows a = x;
    if (sm != nullptr)
      for (size_t t = 0; t < a.size(); ++t)
        for (double& v : a[t]) v *= (*sm)[t];
    // The kernel's output is added to the unweighted frames, so a frame with activity 0 still
    // receives what the biases contribute.
    x = plus(x, ref_linear(relu(ref_linear(a, w0, b0, D)), w3, b3, D));
    if (f.bg_kernel) {
      const std::vector<float> g0 = values(b, "enc.bg_spk_kernel.0.0.weight");
      const std::vector<float> gb0 = values(b, "enc.bg_spk_kernel.0.0.bias");
      const std::vector<float> g3 = values(b, "enc.bg_spk_kernel.0.3.weight");
      const std::vector<float> gb3 = values(b, "enc.bg_spk_kernel.0.3.bias");
      if (bm != nullptr) {
        // Starts from x with the speaker kernel already added, so the two kernels cannot be
        // swapped.
        Rows c = x;
        for (size_t t = 0; t < c.size(); ++t)
          for (double& v : c[t]) v *= (*bm)[t];
        x = plus(x, ref_linear(relu(ref_linear(c, g0, gb0, D)), g3, gb3, D));
      } else if (sm == nullptr) {
        // With neither mask given the background kernel runs on zeros and adds the same
        // bias-driven row to all frames. With a speaker mask but no background mask it is skipped
        // altogether.
        const Rows zero(x.size(), std::vector<double>(static_cast<size_t>(D), 0.0));
        x = plus(x, ref_linear(relu(ref_linear(zero, g0, gb0, D)), g3, gb3, D));
      }
    }
  }
  const int T = static_cast<int>(x.size());
  // Attention needs the offsets from T - 1 down to -(T - 1), hence 2T - 1 rows.
  const Rows pos = parakeet_ref_positions(D, 2 * T - 1, T - 1);
  // An additive mask, one row per query: 0 leaves a key visible, and minus infinity gives it no
  // weight after the softmax.
  std::vector<double> mask(static_cast<size_t>(T) * T, 0.0);
  for (int q = 0; q < T; ++q)
    for (int k = 0; k < T; ++k) {
      bool ok = true;
      // If a limit needed by these two cases is negative, neither applies and the query sees all
      // frames.
      if (attn.chunked && attn.right >= 0) {
        // With left 4 and right 1, chunks hold V = 2 frames and W = 2 chunks are visible to the
        // left. Query 7 lies in chunk 3 and sees keys 2 to 7; query 6 sees the same keys,
        // including the later frame 7. A negative left makes W = T, which reaches back to the
        // start.
        const int V = attn.right + 1, W = attn.left >= 0 ? attn.left / V : T;
        const int g = q / V;
        ok = k >= std::max(0, g - W) * V && k < (g + 1) * V;
      } else if (attn.left >= 0 && attn.right >= 0) {
        // A sliding window: the limits move with the query instead of with its chunk.
        ok = k >= q - attn.left && k <= q + attn.right;
      }
      if (!ok) mask[static_cast<size_t>(q) * T + k] = -std::numeric_limits<double>::infinity();
    }
  ConformerRefDims d;
  d.d_model = D;
  d.n_head = f.enc.heads;
  d.d_ff = f.enc.d_ff;
  d.kernel = f.enc.kernel;
  for (int i = 0; i < f.enc.layers; ++i) {
    BlockRef br;
    // Holds a pointer, so the mask must outlive the block calls; it is declared outside the loop
    // for that reason and shared by the layers.
    br.attn.extra = &mask;
    br.conv.layer_norm = !f.enc.batch_norm;
    // Explicit padding needs both sides set; with one missing, the block reference keeps its own
    // default.
    if (f.conv_left && f.conv_right) {
      br.conv.pad_left = *f.conv_left;
      br.conv.pad_right = *f.conv_right;
    }
    x = ref_conformer_block(d, block_weights(b, f, i), x, pos, br);
    if (taps != nullptr) (*taps)["enc.block." + std::to_string(i) + ".out"] = x;
  }
  // Taken before the prompt network, so it equals the returned rows when no prompt is applied.
  if (taps != nullptr) (*taps)["enc.final"] = x;
  if (f.num_prompts > 0 && prompt_id >= 0) {
    Rows y = x;
    for (auto& r : y) {
      // Appends a one-hot prompt to each frame. With D = 16, two prompts and prompt_id 1, the row
      // grows to 18 values and index 17 becomes 1. prompt_id must be below num_prompts.
      r.resize(static_cast<size_t>(D + f.num_prompts), 0.0);
      r[static_cast<size_t>(D + prompt_id)] = 1.0;
    }
    y = relu(ref_linear(y, values(b, "prompt.mlp.0.weight"), values(b, "prompt.mlp.0.bias"), f.prompt_hidden));
    // The network's output replaces the encoder frames; nothing of x is added back.
    x = ref_linear(y, values(b, "prompt.mlp.2.weight"), values(b, "prompt.mlp.2.bias"), D);
  }
  return x;
}

Rows parakeet_ref_ctc(const GgufBuilder& b, const Rows& enc) {
  const std::vector<float> w = values(b, "head.ctc.weight"), bias = values(b, "head.ctc.bias");
  // The class count is the length of the bias. The leading extent of 1 in the stored weight does
  // not change the order of its values, so it reads as an ordinary matrix.
  return ref_linear(enc, w, bias, static_cast<int>(bias.size()));
}

void parakeet_ref_lstm_step(const std::vector<float>& wx, const std::vector<float>& wh, const std::vector<float>& bias,
                            int H, const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c) {
  // Under kQ8Blocks both matrices' inputs are rounded as their vector
  // kernels round them.
  const bool blocks = reference_product_rounding() == OperandRounding::kQ8Blocks;
  const std::vector<double> xr = blocks ? round_q8_blocks(x) : x, hr = blocks ? round_q8_blocks(h) : h;
  // The four gates are computed from the old h before the loop below overwrites h and c in place.
  std::vector<double> g(static_cast<size_t>(4 * H));
  for (int r = 0; r < 4 * H; ++r) {
    double s = bias[static_cast<size_t>(r)];
    for (int i = 0; i < H; ++i)
      s += wx[static_cast<size_t>(r * H + i)] * xr[static_cast<size_t>(i)] + wh[static_cast<size_t>(r * H + i)] * hr[static_cast<size_t>(i)];
    g[static_cast<size_t>(r)] = s;
  }
  auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
  for (int j = 0; j < H; ++j) {
    // Gate rows lie H apart: with H = 24, cell 0 uses rows 0, 24, 48 and 72.
    const double i = sig(g[static_cast<size_t>(j)]), f = sig(g[static_cast<size_t>(H + j)]);
    const double gg = std::tanh(g[static_cast<size_t>(2 * H + j)]), o = sig(g[static_cast<size_t>(3 * H + j)]);
    // The cell must be updated before h, because the output is taken from the new cell value.
    c[static_cast<size_t>(j)] = f * c[static_cast<size_t>(j)] + i * gg;
    h[static_cast<size_t>(j)] = o * std::tanh(c[static_cast<size_t>(j)]);
  }
}

std::vector<double> parakeet_ref_joint(const GgufBuilder& b, const std::string& activation,
                                       const std::vector<double>& e, const std::vector<double>& g) {
  const std::vector<float> ew = values(b, "joint.enc.weight"), eb = values(b, "joint.enc.bias");
  const std::vector<float> pw = values(b, "joint.pred.weight"), pb = values(b, "joint.pred.bias");
  const std::vector<float> ow = values(b, "joint.out.weight"), ob = values(b, "joint.out.bias");
  // The joint width is read off the bias, so no fixture is needed here.
  const int J = static_cast<int>(eb.size());
  const Rows he = ref_linear({e}, ew, eb, J), hp = ref_linear({g}, pw, pb, J);
  Rows z = plus(he, hp);
  // Any name other than "relu" or "sigmoid" is computed as tanh.
  for (double& v : z[0]) v = activation == "relu" ? std::max(v, 0.0) : activation == "sigmoid" ? 1.0 / (1.0 + std::exp(-v)) : std::tanh(v);
  // Returns raw outputs without a softmax; for a TDT model they include the duration outputs.
  return ref_linear(z, ow, ob, static_cast<int>(ob.size()))[0];
}

std::vector<double> parakeet_ref_vad(const GgufBuilder& b, const ParakeetFixture& f,
                                     const std::vector<std::vector<double>>& mel) {
  const int D = f.enc.d_model, A = f.vad_hidden, K = f.vad_kernel;
  // Always the non-causal front, whatever f.enc.causal says, and without x-scaling or conformer
  // blocks.
  Rows x = ref_pre_encode(front_weights(b, f), mel, D, false, false, nullptr);
  Rows proj = ref_linear(x, values(b, "vad.proj.weight"), values(b, "vad.proj.bias"), A);
  for (auto& r : proj)
    for (double& v : r) v = silu(v);
  const std::vector<float> cw = values(b, "vad.ctx.weight"), cb = values(b, "vad.ctx.bias");
  const int T = static_cast<int>(proj.size());
  Rows ctx(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(A), 0.0));
  for (int t = 0; t < T; ++t)
    for (int o = 0; o < A; ++o) {
      double s = cb[static_cast<size_t>(o)];
      for (int i = 0; i < A; ++i)
        for (int k = 0; k < K; ++k) {
          // The kernel is centred on t. With K = 3, frame 0 would use frames -1, 0 and 1; the one
          // outside is skipped, which equals zero padding and keeps one output per frame.
          const int tt = t - K / 2 + k;
          if (tt < 0 || tt >= T) continue;
          s += cw[static_cast<size_t>((o * A + i) * K + k)] * proj[static_cast<size_t>(tt)][static_cast<size_t>(i)];
        }
      ctx[static_cast<size_t>(t)][static_cast<size_t>(o)] = silu(s);
    }
  const Rows out = ref_linear(ctx, values(b, "vad.out.weight"), values(b, "vad.out.bias"), 1);
  std::vector<double> p;
  // The single output becomes a probability through the sigmoid; thresholds are left to the
  // caller.
  for (const auto& r : out) p.push_back(1.0 / (1.0 + std::exp(-r[0])));
  return p;
}

}  // namespace testkit
