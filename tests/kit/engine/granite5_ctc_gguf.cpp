/*
 * Produces Granite CTC models in two flavours through one shared routine, which writes the keys
 * and then sends the encoder tensors through a Writer. A plain file gets seeded values, while the
 * scripted file supplies a fill function that sets weights by tensor name so the output can be
 * predicted. The scripted weights, the filter bank and the test clip share one mapping from band
 * to FFT bin and have to change together. The benchmark shape is just another fixture for the same
 * code.
 */
#include "kit/engine/granite5_ctc_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>
#include <functional>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 977u;

// An empty shape counts as one element.
int64_t count(const std::vector<int64_t>& ne) {
  int64_t n = 1;
  for (int64_t e : ne) n *= e;
  return n;
}

// Writes tensors with seeded values unless a filler names their values.
class Writer {
 public:
  using Fill = std::function<std::vector<float>(const std::string& name, const std::vector<int64_t>& ne)>;
  // Keeps references to the builder and the fixture, so both must outlive the writer.
  Writer(GgufBuilder& b, const Granite5CtcFixture& f, Fill fill) : b_(b), f_(f), fill_(std::move(fill)) {}
  void matrix(const std::string& name, std::vector<int64_t> ne) {
    const bool blocks = ggml_blck_size(f_.matrix) > 1;
    // Quantised rows must hold whole blocks. With Q8_0 and its blocks of 32, a row of 8 values,
    // such as the default relative position table has, falls back to F16, while the 32-wide input
    // layer stays Q8_0.
    const ggml_type type = blocks && ne[0] % ggml_blck_size(f_.matrix) != 0 ? GGML_TYPE_F16 : f_.matrix;
    // A row of 16 inputs gets 1.2 / 4 = 0.3, so wider layers do not produce larger sums.
    const float scale = 1.2f / std::sqrt(static_cast<float>(ne[0]));  // before `ne` is moved into the call
    put(name, type, std::move(ne), scale, 0.0f);
  }
  void kernel(const std::string& name, std::vector<int64_t> ne) { put(name, f_.kernel_type, std::move(ne), 0.5f, 0.0f); }
  void vec(const std::string& name, int64_t n, float scale, float offset) { put(name, GGML_TYPE_F32, {n}, scale, offset); }
  void norm(const std::string& name, int64_t n) { vec(name, n, 0.1f, 1.0f); }
  void bias(const std::string& name, int64_t n) { vec(name, n, 0.05f, 0.0f); }

 private:
  // An empty result from the filler means "use seeded values", as does having no filler at all.
  void put(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float offset) {
    std::vector<float> v = fill_ ? fill_(name, ne) : std::vector<float>{};
    // The counter moves on only for seeded tensors, so their values depend on the order of the
    // calls in `build`. With the default seed of 29 the first tensor uses 29 * 131 + 1 = 3800.
    if (v.empty()) v = scaled(static_cast<size_t>(count(ne)), ++seed_ + f_.seed * 131u, kSalt, scale, offset);
    b_.tensor_values(name, type, std::move(ne), std::move(v));
  }
  GgufBuilder& b_;
  const Granite5CtcFixture& f_;
  Fill fill_;
  uint32_t seed_ = 0;
};

GgufBuilder build(const Granite5CtcFixture& f, const std::vector<float>& filterbank, const Writer::Fill& fill) {
  GgufBuilder b;
  b.str("general.architecture", "granite_speech5_ctc");
  ChatVocabOptions vo;
  vo.extra = {byte_level("Hello")};
  // Pads the vocabulary with control tokens until it matches the head's width: an output_dim of
  // 512 adds 234 of them, and the default of 278 adds none.
  for (int i = kG5Classes; i < f.output_dim; ++i) vo.extra_control.push_back("<filler:" + std::to_string(i) + ">");
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  if (!f.variant.empty()) b.str("stt.variant", f.variant);
  const std::string e = "stt.granite5_ctc.encoder.";
  b.u32(e + "n_layers", f.n_layers);
  b.u32(e + "hidden", f.hidden);
  b.u32(e + "n_heads", f.n_heads);
  b.u32(e + "head_dim", f.head_dim);
  b.u32(e + "intermediate", f.intermediate);
  b.u32(e + "input_dim", f.input_dim());
  b.u32(e + "output_dim", f.output_dim);
  b.u32(e + "conv_kernel_size", f.kernel);
  b.u32(e + "conv_expansion", f.expansion);
  b.u32(e + "context_size", f.context);
  b.u32(e + "max_pos_emb", f.max_pos_emb);
  b.u32(e + "self_cond_layer", f.self_cond_layer);
  // With kAbsent neither line runs and the key is missing. kStrings writes the same key as an
  // array of strings, so a reader meets it with a different element type.
  if (f.subsample_key == G5SubsampleKey::kPresent) b.arr_i32(e + "subsample_layers", f.subsample_layers);
  if (f.subsample_key == G5SubsampleKey::kStrings) b.arr_str(e + "subsample_layers", {"1"});
  b.u32("stt.granite5_ctc.blank_id", f.blank_id);
  b.str("stt.frontend.type", "logmel");
  b.u32("stt.frontend.num_mels", f.mels);
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", f.n_fft);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "per_utterance");
  b.str("stt.frontend.pad_mode", f.pad_mode);
  b.str("stt.frontend.mel_norm", "htk");
  b.f32("stt.frontend.dither", 0.0f);
  b.boolean("stt.frontend.deltas", f.deltas);
  b.u32("stt.frontend.delta_win_length", 3);
  b.f32("stt.frontend.logmel_floor_db", -80.0f);
  b.u32("stt.frontend.stack_factor", 2);

  Writer w(b, f, fill);
  // The attention width is n_heads * head_dim and need not equal the hidden size, which is why the
  // output matrix maps A back to D. The products are taken in 64 bits.
  const int64_t D = f.hidden, A = int64_t{f.n_heads} * f.head_dim, F = f.intermediate, V = f.output_dim;
  const int64_t I = int64_t{f.hidden} * f.expansion, K = f.kernel, m = f.max_pos_emb;
  w.matrix("enc.input_linear.weight", {f.input_dim(), D});
  w.bias("enc.input_linear.bias", D);
  w.matrix("enc.ctc_proj.weight", {D, V});
  w.bias("enc.ctc_proj.bias", V);
  // Maps the class scores back to the hidden width, the reverse shape of the projection above.
  w.matrix("enc.ctc_bypass.weight", {V, D});
  w.bias("enc.ctc_bypass.bias", D);
  for (int l = 0; l < f.n_layers; ++l) {
    auto n = [&](const char* suffix) { return fmt("enc.blocks.%d.", l) + suffix; };
    w.norm(n("norm_ff1.weight"), D);
    w.bias(n("norm_ff1.bias"), D);
    w.matrix(n("ff1.linear1.weight"), {D, F});
    w.bias(n("ff1.linear1.bias"), F);
    w.matrix(n("ff1.linear2.weight"), {F, D});
    w.bias(n("ff1.linear2.bias"), D);
    w.norm(n("norm_attn.weight"), D);
    w.bias(n("norm_attn.bias"), D);
    w.matrix(n("attn.q.weight"), {D, A});
    // Keys and values share one matrix, hence twice the attention width in rows.
    w.matrix(n("attn.kv.weight"), {D, 2 * A});
    w.matrix(n("attn.out.weight"), {A, D});
    w.bias(n("attn.out.bias"), D);
    // There are 2m + 1 rows of one head's width, enough for offsets from -m to m: 13 rows when
    // max_pos_emb is 6.
    w.matrix(n("attn.rel_pos_emb.weight"), {int64_t{f.head_dim}, 2 * m + 1});
    w.norm(n("norm_conv.weight"), D);
    w.bias(n("norm_conv.bias"), D);
    w.matrix(n("conv.pointwise1.weight"), {D, 2 * I});
    w.bias(n("conv.pointwise1.bias"), 2 * I);
    w.kernel(n("conv.depthwise.weight"), {K, 1, I});
    w.vec(n("conv.bn.weight"), I, 0.2f, 1.0f);
    w.bias(n("conv.bn.bias"), I);
    w.bias(n("conv.bn.running_mean"), I);
    w.vec(n("conv.bn.running_var"), I, 0.3f, 1.0f);
    w.matrix(n("conv.pointwise2.weight"), {I, D});
    w.bias(n("conv.pointwise2.bias"), D);
    w.norm(n("norm_ff2.weight"), D);
    w.bias(n("norm_ff2.bias"), D);
    w.matrix(n("ff2.linear1.weight"), {D, F});
    w.bias(n("ff2.linear1.bias"), F);
    w.matrix(n("ff2.linear2.weight"), {F, D});
    w.bias(n("ff2.linear2.bias"), D);
    w.norm(n("norm_out.weight"), D);
    w.bias(n("norm_out.bias"), D);
  }
  const int64_t bins = f.n_fft / 2 + 1;
  b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {bins, f.mels}, filterbank);
  std::vector<float> win(static_cast<size_t>(f.win_length));
  // The periodic Hann form: with 64 samples, entry 0 is 0 and entry 32 is 1.
  for (int i = 0; i < f.win_length; ++i)
    win[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265358979f * i / f.win_length);
  b.tensor_values("frontend.window", GGML_TYPE_F32, {f.win_length}, win);
  return b;
}

// Band m holds FFT bin 4m + 2 alone (bins past the spectrum: none).
int band_bin(int band) { return 4 * band + 2; }

// The bank is stored band by band, each row holding n_fft / 2 + 1 weights. With the default 33
// bins the eight bands take bins 2, 6, ... 30; a band whose bin lies past the end keeps an
// all-zero row.
std::vector<float> one_bin_bank(const Granite5CtcFixture& f) {
  const int bins = f.n_fft / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(bins) * f.mels, 0.0f);
  for (int m = 0; m < f.mels; ++m)
    if (band_bin(m) < bins) bank[static_cast<size_t>(m) * bins + band_bin(m)] = 1.0f;
  return bank;
}

bool ends_with(const std::string& s, const char* tail) {
  const std::string t(tail);
  // The length test comes first because the subtraction would wrap round for a name shorter than
  // the tail.
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

}  // namespace

GgufBuilder granite5_ctc_gguf(const Granite5CtcFixture& f) {
  const int bins = f.n_fft / 2 + 1;
  // The null filler becomes an empty std::function, so the writer generates the values itself.
  return build(f, scaled(static_cast<size_t>(bins) * f.mels, 3, kSalt, 0.01f, 0.011f), nullptr);
}

Granite5CtcFixture granite5_ctc_scripted_fixture() { return Granite5CtcFixture{}; }

// The fixture needs an output_dim above 277 and a hidden size of at least 3, because the head
// weights are set at fixed rows and columns.
GgufBuilder granite5_ctc_scripted_gguf(const Granite5CtcFixture& f) {
  // `B` is the width of the delta block that follows the mel bands in a frame, so the second
  // stacked frame starts at column M + B, 16 by default.
  const int64_t D = f.hidden, V = f.output_dim, in = f.input_dim(), M = f.mels, B = f.deltas ? f.mels : 0;
  auto fill = [&](const std::string& name, const std::vector<int64_t>& ne) -> std::vector<float> {
    // The vector always has the tensor's full size, even when it stays zero, since an empty one
    // would make the writer fall back to seeded values.
    std::vector<float> v(static_cast<size_t>(count(ne)), 0.0f);
    if (name == "enc.input_linear.weight") {
      // Hidden direction m = band m of both stacked frames.
      for (int64_t m = 0; m < M && m < D; ++m) {
        v[static_cast<size_t>(m * in + m)] = 1.0f;
        v[static_cast<size_t>(m * in + M + B + m)] = 1.0f;
      }
    } else if (name == "enc.ctc_proj.weight") {
      v[static_cast<size_t>(kG5Hello * D + 1)] = 1.0f;
      v[static_cast<size_t>(kG5World * D + 2)] = 1.0f;
    } else if (name == "enc.ctc_proj.bias") {
      // A word must score above 2 to beat the blank, and other classes start at -10. A normalised
      // row of 16 with one lit direction has about 3.9 there, so the word wins; a flat row
      // normalises to about 0 and leaves the blank ahead.
      for (int64_t c = 0; c < V; ++c) v[static_cast<size_t>(c)] = c == f.blank_id ? 2.0f : (c == kG5Hello || c == kG5World ? 0.0f : -10.0f);
    } else if (ends_with(name, "norm_ff1.weight") || ends_with(name, "norm_attn.weight") ||
               ends_with(name, "norm_conv.weight") || ends_with(name, "norm_ff2.weight") ||
               ends_with(name, "norm_out.weight") || ends_with(name, "conv.bn.weight") ||
               ends_with(name, "conv.bn.running_var")) {
      // Unit scales and variances keep the norms free of any learned scaling; their biases and
      // running means stay zero.
      std::fill(v.begin(), v.end(), 1.0f);
    }
    // Everything else zero: the branches add nothing.
    return v;
  };
  return build(f, one_bin_bank(f), fill);
}

float granite5_ctc_band_hz(const Granite5CtcFixture& f, int band) {
  // Bin k of the FFT lies at k * sample_rate / n_fft, so by default band 1 (bin 6) is 1500 Hz and
  // band 2 (bin 10) is 2500 Hz.
  return static_cast<float>(band_bin(band)) * static_cast<float>(f.sample_rate) / static_cast<float>(f.n_fft);
}

// The clip lasts one second whatever the sample rate, and the gap between the tones gives the
// blank frames that separate the two words.
std::vector<float> granite5_ctc_hello_world_clip(const Granite5CtcFixture& f) {
  const int sr = f.sample_rate;
  std::vector<float> pcm(static_cast<size_t>(sr), 0.0f);
  auto tone = [&](double from_s, double to_s, int band) {
    const double hz = granite5_ctc_band_hz(f, band);
    // The end is exclusive and the phase counts from the start of the clip. At the default rates
    // both tones start on a whole cycle (150 and 1500), so neither begins with a jump.
    for (int i = static_cast<int>(from_s * sr); i < static_cast<int>(to_s * sr); ++i)
      pcm[static_cast<size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * 3.14159265358979 * hz * i / sr));
  };
  tone(0.1, 0.4, 1);
  tone(0.6, 0.9, 2);
  return pcm;
}

Granite5CtcFixture granite5_ctc_bench_fixture() {
  // Fields not set below keep their defaults. Deltas therefore stay on, which makes the input 80 *
  // 2 * 2 = 320 values wide.
  Granite5CtcFixture f;
  f.n_layers = 16;
  f.hidden = 1024;
  f.n_heads = 8;
  f.head_dim = 128;
  f.intermediate = 4096;
  f.kernel = 15;
  f.expansion = 2;
  f.context = 200;
  f.max_pos_emb = 512;
  f.mels = 80;
  // Must not fall below kG5Classes, or the tokenizer would hold more ids than the head has
  // outputs.
  f.output_dim = 512;
  f.subsample_layers = {4, 8};
  f.self_cond_layer = 8;
  f.n_fft = 512;
  f.win_length = 400;
  f.matrix = GGML_TYPE_F16;
  f.kernel_type = GGML_TYPE_F16;
  return f;
}

}  // namespace testkit
