/*
 * Fills a GgufBuilder with a language identification model of the ecapa_tdnn architecture and
 * makes synthetic audio to run through it. A shape function supplies the sizes and labels, and
 * ecapa_gguf writes them as keys, then adds a computed mel filterbank and random weights. One
 * generator feeds the weights in sequence, so adding, removing or moving a tensor changes the
 * values of those drawn after it. The same shape, options and seed give the same weights.
 */
#include "kit/engine/ecapa_gguf.hpp"

#include "mel.hpp"

#include <cmath>

namespace testkit {
namespace {

// A linear congruential generator whose state carries over from call to call; unsigned overflow
// wraps by definition, so the sequence is repeatable.
struct Random {
  uint32_t state;
  std::vector<float> uniform(size_t n, float scale, float offset = 0.0f) {
    std::vector<float> out(n);
    for (float& v : out) {
      state = state * 1664525u + 1013904223u;
      // The upper 24 bits fit a float exactly. They map to a draw from -1 up to but not including
      // 1, which is then scaled and shifted.
      v = offset + (static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f) * scale;
    }
    return out;
  }
};

// Number of elements in a tensor: {16, 16, 3} gives 768, and an empty list gives 1.
size_t count(std::initializer_list<int64_t> ne) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  return n;
}

}  // namespace

// Small sizes keep the model cheap. Kernel entry 0 belongs to the first convolution and entries 1
// to 3 to the blocks after it; the fifth appears only in the metadata. Aliases are written as
// alias=code.
EcapaShape tiny_ecapa_shape() {
  EcapaShape s;
  s.num_mels = 8;
  s.n_fft = 32;
  s.win = 32;
  s.hop = 16;
  s.C = 16;
  s.kernels = {5, 3, 3, 3, 1};
  s.dilations = {1, 2, 3, 4, 1};
  s.se = 4;
  s.attention = 8;
  s.embedding = 8;
  s.hidden = 8;
  s.codes = {"en", "de", "fr"};
  s.names = {"English", "German", "French"};
  s.aliases = {"eng=en", "english=en", "deu=de"};
  return s;
}

// At 16 kHz the window spans 25 ms and the hop 10 ms. The labels are generated as l0 to l99, and
// no aliases are set here.
EcapaShape realistic_ecapa_shape() {
  EcapaShape s;
  s.num_mels = 60;
  s.n_fft = 400;
  s.win = 400;
  s.hop = 160;
  s.C = 1024;
  s.kernels = {5, 3, 3, 3, 1};
  s.dilations = {1, 2, 3, 4, 1};
  s.se = 128;
  s.attention = 128;
  s.embedding = 256;
  s.hidden = 512;
  for (int i = 0; i < 100; ++i) {
    s.codes.push_back("l" + std::to_string(i));
    s.names.push_back("Language " + std::to_string(i));
  }
  return s;
}

GgufBuilder ecapa_gguf(const EcapaShape& s, const EcapaOptions& o) {
  GgufBuilder b;
  b.str("general.architecture", "ecapa_tdnn");
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", static_cast<uint32_t>(s.n_fft));
  b.u32("stt.frontend.hop_length", static_cast<uint32_t>(s.hop));
  b.u32("stt.frontend.win_length", static_cast<uint32_t>(s.win));
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(s.num_mels));
  b.str("stt.frontend.window", "hamming_periodic");
  b.str("stt.frontend.pad_mode", "constant");
  b.f32("stt.frontend.log_clamp_min", s.log_clamp_min);
  b.f32("stt.frontend.top_db", s.top_db);
  b.str("stt.frontend.normalize", "sentence_mean");
  b.arr_i32("stt.ecapa_tdnn.channels", {s.C, s.C, s.C, s.C, s.mfa()});
  b.arr_i32("stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>(s.kernels.begin(), s.kernels.end()));
  b.arr_i32("stt.ecapa_tdnn.dilations", std::vector<int32_t>(s.dilations.begin(), s.dilations.end()));
  // The scale of 8 goes with the seven res2 branches written per block below; change both
  // together.
  b.u32("stt.ecapa_tdnn.res2net_scale", 8);
  b.u32("stt.ecapa_tdnn.se_channels", static_cast<uint32_t>(s.se));
  b.u32("stt.ecapa_tdnn.attention_channels", static_cast<uint32_t>(s.attention));
  b.f32("stt.ecapa_tdnn.asp_eps", s.asp_eps);
  b.u32("stt.ecapa_tdnn.embedding_dim", static_cast<uint32_t>(s.embedding));
  b.u32("stt.ecapa_tdnn.classifier_hidden", static_cast<uint32_t>(s.hidden));
  b.f32("stt.ecapa_tdnn.classifier_leaky_slope", s.leaky_slope);
  b.arr_str("stt.langid.labels.codes", s.codes);
  b.arr_str("stt.langid.labels.names", s.names);
  // An empty alias list leaves the key out instead of writing an empty array.
  if (!s.aliases.empty()) b.arr_str("stt.langid.labels.aliases", s.aliases);

  // The multiplier spreads neighbouring seeds apart, and the added constant gives seed 0 a
  // non-zero start.
  Random r{o.seed * 2654435761u + 11u};
  std::vector<float> filterbank;
  // The filters reach up to 8000 Hz, half the sample rate. Each has n_fft / 2 + 1 bins, so 201 for
  // an n_fft of 400. No random draws are used.
  transcribe::build_mel_filterbank(16000, s.n_fft, s.num_mels, 0.0, 8000.0, filterbank);
  b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {s.n_fft / 2 + 1, s.num_mels}, filterbank);

  // Weights scaled by their fan-in; folded BatchNorm scales near 1.
  auto matrix = [&](const std::string& name, ggml_type type, std::initializer_list<int64_t> ne, int64_t fan_in) {
    // A uniform draw within plus or minus a has a deviation of a / sqrt(3), so 1.7 gives about 1 /
    // sqrt(fan_in): a fan-in of 16 yields a range of 0.425 either way.
    b.tensor_values(name, type, ne, r.uniform(count(ne), 1.7f / std::sqrt(static_cast<float>(fan_in))));
  };
  // Biases and norm vectors stay F32 whatever types the options choose for the matrices.
  auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
    b.tensor_values(name, GGML_TYPE_F32, {n}, r.uniform(static_cast<size_t>(n), scale, offset));
  };
  // Scales lie around 1, between 0.7 and 1.3, so a norm neither wipes out nor inflates its
  // channels.
  auto norm = [&](const std::string& prefix, int64_t n) {
    vec(prefix + ".bn.scale", n, 0.3f, 1.0f);
    vec(prefix + ".bn.shift", n, 0.1f);
  };
  const int64_t C = s.C;
  const int64_t Cm = s.mfa();
  const int64_t w = s.width();
  const ggml_type m = o.types.matrices;
  matrix("blk.0.conv.weight", o.types.conv0, {s.num_mels, C, s.kernels[0]}, int64_t{s.num_mels} * s.kernels[0]);
  vec("blk.0.conv.bias", C, 0.1f);
  norm("blk.0", C);
  // n names the block and also selects its kernel size.
  for (int n = 1; n <= 3; ++n) {
    const std::string blk = "blk." + std::to_string(n);
    matrix(blk + ".tdnn1.weight", m, {C, C}, C);
    vec(blk + ".tdnn1.bias", C, 0.1f);
    norm(blk + ".tdnn1", C);
    for (int i = 0; i < 7; ++i) {
      const std::string br = blk + ".res2." + std::to_string(i);
      matrix(br + ".conv.weight", o.types.res2, {w, w, s.kernels[static_cast<size_t>(n)]},
             w * s.kernels[static_cast<size_t>(n)]);
      vec(br + ".conv.bias", w, 0.1f);
      norm(br, w);
    }
    matrix(blk + ".tdnn2.weight", m, {C, C}, C);
    vec(blk + ".tdnn2.bias", C, 0.1f);
    norm(blk + ".tdnn2", C);
    // The squeeze step narrows C channels to se, and the second matrix widens them back.
    matrix(blk + ".se.c1.weight", m, {C, s.se}, C);
    vec(blk + ".se.c1.bias", s.se, 0.1f);
    matrix(blk + ".se.c2.weight", m, {s.se, C}, s.se);
    vec(blk + ".se.c2.bias", C, 0.1f);
  }
  // The three matrices share one bias and act as parts of a single matrix over 3 * C inputs, hence
  // the larger fan-in. The asp.tdnn matrices follow the same pattern with 3 * Cm.
  for (const char* name : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) matrix(name, m, {C, Cm}, 3 * C);
  vec("mfa.bias", Cm, 0.1f);
  norm("mfa", Cm);
  matrix("asp.tdnn.x.weight", m, {Cm, s.attention}, 3 * Cm);
  matrix("asp.tdnn.mean.weight", m, {Cm, s.attention}, 3 * Cm);
  matrix("asp.tdnn.std.weight", m, {Cm, s.attention}, 3 * Cm);
  vec("asp.tdnn.bias", s.attention, 0.1f);
  norm("asp.tdnn", s.attention);
  matrix("asp.attn.weight", m, {s.attention, Cm}, s.attention);
  vec("asp.attn.bias", Cm, 0.5f);
  matrix("fc.weight", o.types.fc, {2 * Cm, s.embedding}, 2 * Cm);
  vec("fc.bias", s.embedding, 0.1f);
  matrix("cls.l1.weight", m, {s.embedding, s.hidden}, s.embedding);
  vec("cls.l1.bias", s.hidden, 0.1f);
  matrix("cls.out.weight", m, {s.hidden, s.n_labels()}, s.hidden);
  // The biases are drawn even when a label is to win, so the choice changes one value only. 1000
  // towers over the other biases, which stay within 0.1 of zero; an index outside the labels
  // changes nothing.
  std::vector<float> out_bias = r.uniform(static_cast<size_t>(s.n_labels()), 0.1f);
  if (o.winning_label >= 0 && o.winning_label < s.n_labels()) out_bias[static_cast<size_t>(o.winning_label)] = 1000.0f;
  b.tensor_values("cls.out.bias", GGML_TYPE_F32, {s.n_labels()}, out_bias);
  return b;
}

// Mixes a 310 Hz tone, swelling three times a second, with a steady 1250 Hz tone and seeded noise
// at 16 kHz. The peak stays below 0.3 * 1.5 + 0.2 + 0.05 = 0.7, so samples remain within the range
// of -1 to 1.
std::vector<float> ecapa_test_audio(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t state = seed * 747796405u + 3u;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    // The centred noise spans -0.05 to 0.05, and only this part depends on the seed.
    const double noise = (static_cast<double>(state >> 8) / (1 << 24) - 0.5) * 0.1;
    out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 310 * t) * (1.0 + 0.5 * std::sin(2 * M_PI * 3 * t)) +
                                0.2 * std::sin(2 * M_PI * 1250 * t + 0.7) + noise);
  }
  return out;
}

}  // namespace testkit
