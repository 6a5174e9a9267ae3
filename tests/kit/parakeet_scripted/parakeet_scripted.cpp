/*
 * Builds a complete Parakeet file from a fixture, then overwrites chosen weights by hand so that
 * the decoded tokens come from the script's chain. The fixture is derived from the script first
 * and passed on to the CTC or transducer writer, which takes its tensor sizes from it. Both
 * writers depend on the tensors already being in the builder, since they keep each one's type and
 * extents and change only its values.
 */
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace testkit {

namespace {

// The x pattern runs 1, -1, 1, -1 and the y pattern 1, 1, -1, -1. Both have mean 0 and variance 1
// over four channels, so a layer norm with unit weight keeps them, and their products sum to 0, so
// each can be read without the other. This needs D to be a multiple of 4.
float x_pattern(int c) { return c % 2 == 0 ? 1.0f : -1.0f; }
float y_pattern(int c) { return (c / 2) % 2 == 0 ? 1.0f : -1.0f; }

void zero(GgufBuilder& b, const std::string& name) {
  const std::vector<int64_t> ne = b.extents(name);
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  b.tensor_values(name, b.tensor_type(name), ne, std::vector<float>(n, 0.0f));
}

void fill(GgufBuilder& b, const std::string& name, std::vector<float> values) {
  b.tensor_values(name, b.tensor_type(name), b.extents(name), std::move(values));
}

void script_ctc(GgufBuilder& b, const ParakeetFixture& f, const ParakeetScript& s) {
  const int D = f.enc.d_model, V = f.vocab + 1;
  zero(b, "enc.pre_encode.out.weight");
  std::vector<float> xp(static_cast<size_t>(D)), yp(static_cast<size_t>(D));
  for (int c = 0; c < D; ++c) {
    xp[static_cast<size_t>(c)] = x_pattern(c);
    yp[static_cast<size_t>(c)] = y_pattern(c);
  }
  fill(b, "enc.pre_encode.out.bias", xp);
  const std::vector<float> ones(static_cast<size_t>(D), 1.0f), zeros(static_cast<size_t>(D), 0.0f);
  char name[96];
  auto blk = [&](int i, const char* suffix) {
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
    return std::string(name);
  };
  // Zero output projections make the feed-forward and attention branches add nothing to the
  // residual, while unit weights, zero means and unit variances make the norms neutral for the
  // patterns.
  for (int i = 0; i < f.enc.layers; ++i) {
    zero(b, blk(i, "ff1.linear2.weight"));
    zero(b, blk(i, "ff2.linear2.weight"));
    zero(b, blk(i, "attn.linear_out.weight"));
    fill(b, blk(i, "norm_conv.weight"), ones);
    fill(b, blk(i, "norm_conv.bias"), zeros);
    fill(b, blk(i, "norm_out.weight"), ones);
    fill(b, blk(i, "norm_out.bias"), zeros);
    fill(b, blk(i, "conv.bn.weight"), ones);
    fill(b, blk(i, "conv.bn.bias"), zeros);
    fill(b, blk(i, "conv.bn.running_mean"), zeros);
    fill(b, blk(i, "conv.bn.running_var"), ones);
    if (i > 0) {
      zero(b, blk(i, "conv.pointwise2.weight"));
      continue;
    }
    // GLU output 2x, an edge detector [1, 0, -1], then a projection of the
    // result onto the y pattern.
    std::vector<float> pw1(static_cast<size_t>(2 * D * D), 0.0f);
    // Only the first D outputs get weights. The gate half stays at 0, where the sigmoid gives 0.5,
    // hence 4 * 0.5 = 2 times the input.
    for (int o = 0; o < D; ++o) pw1[static_cast<size_t>(o * D + o)] = 4.0f;
    fill(b, blk(i, "conv.pointwise1.weight"), pw1);
    std::vector<float> dw(static_cast<size_t>(3 * D), 0.0f);
    for (int c = 0; c < D; ++c) {
      // Middle frames see equal neighbours and cancel to 0. The first frame has padding on its
      // left and gives 0 - 2x = -2x; the last has it on its right and gives 2x.
      dw[static_cast<size_t>(c * 3)] = 1.0f;
      dw[static_cast<size_t>(c * 3 + 2)] = -1.0f;
    }
    fill(b, blk(i, "conv.depthwise.weight"), dw);
    std::vector<float> pw2(static_cast<size_t>(D * D));
    for (int o = 0; o < D; ++o)
      for (int k = 0; k < D; ++k)
        pw2[static_cast<size_t>(o * D + k)] = yp[static_cast<size_t>(o)] * xp[static_cast<size_t>(k)] / static_cast<float>(D);
    fill(b, blk(i, "conv.pointwise2.weight"), pw2);
  }
  const int32_t first = s.chain.size() > 0 ? s.chain[0] : kPkHello;
  const int32_t second = s.chain.size() > 1 ? s.chain[1] : kPkWorld;
  std::vector<float> w(static_cast<size_t>(V * D), 0.0f);
  // A middle frame carries x alone, so the blank scores 0.6 * D against 0 for both tokens. At the
  // edges a y part of about the same size as x is added, negative first and positive last, and the
  // matching token scores about 1 to the blank's 0.6.
  for (int c = 0; c < D; ++c) {
    w[static_cast<size_t>(first * D + c)] = -yp[static_cast<size_t>(c)];
    w[static_cast<size_t>(second * D + c)] = yp[static_cast<size_t>(c)];
    w[static_cast<size_t>((V - 1) * D + c)] = 0.6f * xp[static_cast<size_t>(c)];
  }
  fill(b, "head.ctc.weight", w);
  fill(b, "head.ctc.bias", std::vector<float>(static_cast<size_t>(V), 0.0f));
}

void script_transducer(GgufBuilder& b, const ParakeetFixture& f, const ParakeetScript& s) {
  const int P = f.predictor_hidden, J = f.joint_hidden, V = f.vocab + 1;
  const bool tdt = f.head == "tdt";
  const int E = tdt ? static_cast<int>(f.durations.size()) : 0, n_out = V + E;
  zero(b, "joint.enc.weight");
  zero(b, "joint.enc.bias");
  std::vector<float> embed(static_cast<size_t>(V * P), 0.0f);
  // One-hot rows give each token a predictor unit of its own; ids from P up would get an all-zero
  // row.
  for (int k = 0; k < V && k < P; ++k) embed[static_cast<size_t>(k * P + k)] = 1.0f;
  fill(b, "pred.embed.weight", embed);
  for (int l = 0; l < f.predictor_layers; ++l) {
    const std::string p = "pred.lstm." + std::to_string(l) + ".";
    std::vector<float> wx(static_cast<size_t>(4 * P * P), 0.0f);
    // The four blocks of P rows are input gate, forget gate, cell candidate and output gate. The
    // biases of 20 hold the input and output gates open and -20 keeps the forget gate shut, so no
    // earlier token survives. A token's unit then gives tanh(tanh(3)), about 0.76, and the others
    // 0.
    for (int j = 0; j < P; ++j) wx[static_cast<size_t>((2 * P + j) * P + j)] = 3.0f;
    fill(b, p + "Wx", wx);
    zero(b, p + "Wh");
    std::vector<float> bias(static_cast<size_t>(4 * P), 0.0f);
    for (int j = 0; j < P; ++j) {
      bias[static_cast<size_t>(j)] = 20.0f;
      bias[static_cast<size_t>(P + j)] = -20.0f;
      bias[static_cast<size_t>(3 * P + j)] = 20.0f;
    }
    fill(b, p + "bias", bias);
  }
  std::vector<float> pw(static_cast<size_t>(J * P), 0.0f);
  for (int j = 0; j < J && j < P; ++j) pw[static_cast<size_t>(j * P + j)] = 1.0f;
  fill(b, "joint.pred.weight", pw);
  zero(b, "joint.pred.bias");
  std::vector<float> ow(static_cast<size_t>(n_out * J), 0.0f), ob(static_cast<size_t>(n_out), 0.0f);
  const int blank = V - 1;
  // At the start no chain unit is active, so this bias alone picks the first token. Later a
  // successor scores about 30 * 0.76 = 23 and beats the 5.
  if (!s.chain.empty()) ob[static_cast<size_t>(s.chain[0])] = 5.0f;
  if (tdt) ob[static_cast<size_t>(V + 1)] = 5.0f;
  // Chain tokens must be distinct, as a repeated one would point to two successors with equal
  // weight, and their ids must stay below J to land in the right row.
  for (size_t i = 0; i < s.chain.size(); ++i) {
    const int from = s.chain[i];
    const int to = i + 1 < s.chain.size() ? s.chain[i + 1] : blank;
    ow[static_cast<size_t>(to * J + from)] = 30.0f;
    // The duration outputs follow the V classes. The one at offset 2 goes with a further token and
    // the one at offset 4 with the closing blank, so the fixture needs at least five durations.
    if (tdt) ow[static_cast<size_t>((V + (i + 1 < s.chain.size() ? 2 : 4)) * J + from)] = 30.0f;
  }
  fill(b, "joint.out.weight", ow);
  fill(b, "joint.out.bias", ob);
}

}  // namespace

std::vector<int32_t> parakeet_long_chain() {
  std::vector<int32_t> c;
  for (int i = 0; i < 12; ++i) c.push_back(kPkFirstLetter + i);
  return c;
}

std::vector<int32_t> parakeet_token_chain(int n) {
  std::vector<int32_t> c;
  for (int i = 0; i < n; ++i) c.push_back(kPkFirstLetter + i);
  return c;
}

ParakeetFixture parakeet_scripted_fixture(const ParakeetScript& s) {
  ParakeetFixture f = s.stream_style == "cache_aware" ? parakeet_cache_aware_fixture(s.head)
                      : s.stream_style == "buffered"  ? parakeet_buffered_fixture(s.head)
                                                      : parakeet_fixture(s.head);
  if (s.vocab > 0) {
    // The predictor names the previous token in its own unit: it needs one
    // unit per class.
    f.vocab = s.vocab;
    // A vocabulary of 60 gives 68 units, enough for its 61 classes; small ones keep 24.
    f.predictor_hidden = f.joint_hidden = std::max(24, s.vocab + 8);
  }
  f.enc.matrix = s.matrix;
  if (s.layers > 0) f.enc.layers = s.layers;
  f.vad_head = s.vad_head;
  f.max_segment_seconds = s.max_segment_seconds;
  f.min_segment_seconds = s.min_segment_seconds;
  f.scan_block_seconds = s.scan_block_seconds;
  f.speaker_kernels = f.bg_kernel = s.speaker_kernels;
  return f;
}

GgufBuilder parakeet_scripted_gguf(const ParakeetScript& s) {
  const ParakeetFixture f = parakeet_scripted_fixture(s);
  GgufBuilder b = parakeet_gguf(f);
  if (s.head == "ctc") script_ctc(b, f, s);
  else script_transducer(b, f, s);
  if (s.vad_head) {
    // With these weights at zero the head's output is its bias on each frame.
    for (const char* t : {"vad.proj.weight", "vad.proj.bias", "vad.ctx.weight", "vad.ctx.bias", "vad.out.weight"})
      zero(b, t);
    fill(b, "vad.out.bias", {s.vad_bias});
  }
  return b;
}

}  // namespace testkit
