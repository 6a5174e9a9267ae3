/*
 * Builds a complete MOSS model file in memory from a MossFixture. moss_gguf() first writes the
 * vocabulary and the metadata keys, then the tensors, whose random values come from a Writer. The
 * Writer's seed advances with each tensor it fills, so the order of calls determines the weights
 * as well as the layout. The prompt lists written as keys come from the same small functions that
 * tests can call for the expected ids.
 */
#include "kit/engine/moss_gguf.hpp"

#include "kit/engine/causal_reference.hpp"
#include "kit/engine/chat_audio_gguf.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

// Holds references to the builder and the fixture, so both must outlive it.
class Writer {
 public:
  Writer(GgufBuilder& b, const MossFixture& f) : b_(b), f_(f), seed_(f.seed) {}

  // Each call takes a new seed, so tensors of equal shape still differ. Inserting, removing or
  // reordering a call changes the values of every tensor after it, along with any expectation tied
  // to them.
  std::vector<float> values(size_t n, float scale, float offset) {
    std::vector<float> v = random_values(n, ++seed_);
    for (float& x : v) x = offset + scale * x;
    return v;
  }
  // A block-quantised type needs rows of whole blocks; a narrower matrix is
  // written as F16.
  void matrix(const std::string& name, int64_t in, int64_t out) {
    // The scale 1 / sqrt(in) keeps sums over a row from growing with its width: 0.25 for 16
    // inputs, 1/32 for 1024.
    b_.tensor_values(name, fit(f_.matrix, in), {in, out},
                     values(static_cast<size_t>(in * out), 1.0f / std::sqrt(static_cast<float>(in)), 0.0f));
  }
  void vec(const std::string& name, int64_t n, float scale, float offset) {
    b_.tensor_values(name, GGML_TYPE_F32, {n}, values(static_cast<size_t>(n), scale, offset));
  }
  void norm(const std::string& name, int64_t n) { vec(name, n, 0.1f, 1.0f); }
  void bias(const std::string& name, int64_t n) { vec(name, n, 0.05f, 0.0f); }
  // The type is used without fit(), and since a row is only 3 values wide it has to be one with a
  // block size of 1, such as F32 or F16.
  void conv(const std::string& name, int64_t cin, int64_t cout) {
    b_.tensor_values(name, f_.conv, {3, cin, cout},
                     values(static_cast<size_t>(3 * cin * cout), 1.0f / std::sqrt(3.0f * cin), 0.0f));
  }
  // With Q8_0, whose blocks hold 32 values, a row of 16 falls back to F16 and a row of 64 stays
  // Q8_0. Types with a block size of 1 pass unchanged.
  static ggml_type fit(ggml_type t, int64_t in) {
    return ggml_blck_size(t) > 1 && in % ggml_blck_size(t) != 0 ? GGML_TYPE_F16 : t;
  }

 private:
  GgufBuilder& b_;
  const MossFixture& f_;
  uint32_t seed_;
};

}  // namespace

// These numbers depend on each other and have to change together: 480000 samples at hop 160 are
// 3000 frames, the stride-2 convolution leaves 1500, and merging by 4 leaves 375, which is 12.5 *
// 30. The tiny defaults fit in the same way: 1280 samples, 8 frames, 4 positions, 2 merged rows.
MossFixture moss_standard_fixture() {
  MossFixture f;
  f.n_samples = 480000;
  f.max_source_positions = 1500;
  f.merge = 4;
  f.tokens_per_second = 12.5f;
  f.positions = 4096;
  return f;
}

// Starts from the standard fixture and so keeps its merge and source positions. The layer widths
// are multiples of 32, so Q8_0 rows need no F16 fallback. The zero n_samples makes moss_gguf()
// leave that key out.
MossFixture moss_bench_fixture() {
  MossFixture f = moss_standard_fixture();
  f.enc_layers = 24;
  f.d_model = 1024;
  f.enc_heads = 16;
  f.enc_ffn = 4096;
  f.mel_bins = 128;
  f.dec_layers = 28;
  f.hidden = 1024;
  f.dec_heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.ffn = 3072;
  f.positions = 8192;
  f.matrix = GGML_TYPE_Q8_0;
  f.conv = GGML_TYPE_F16;
  f.embedding = GGML_TYPE_Q8_0;
  f.n_samples = 0;
  f.vocab = 32768;
  return f;
}

std::vector<int32_t> moss_prefix(const MossFixture&) { return {kChatImStart, 268, 10}; }
std::vector<int32_t> moss_instruction_head() { return {kChatAudioEnd, 267}; }
std::vector<int32_t> moss_instruction_tail() { return {kChatImEnd, 10, kChatImStart, 269, kMossSuffixLast}; }

// Both forms end in kMossSuffixLast, where the scripted decoder starts; a change to the tail must
// keep that id last.
std::vector<int32_t> moss_suffix(const MossFixture& f) {
  if (!f.instruction) return {kChatAudioEnd, kChatImEnd, 10, kChatImStart, 269, kMossSuffixLast};
  // "hello world" is "hello" and " world" in the chat vocabulary.
  std::vector<int32_t> s = moss_instruction_head();
  // These ids are fixed, so instruction_text has to remain "hello world" for the written text and
  // the token list to agree.
  s.push_back(kChatHello);
  s.push_back(kChatWorld);
  const std::vector<int32_t> tail = moss_instruction_tail();
  s.insert(s.end(), tail.begin(), tail.end());
  return s;
}

GgufBuilder moss_gguf(const MossFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "moss");
  if (f.variant) b.str("stt.variant", "moss-fixture");
  ChatVocabOptions vo;
  // The order must match the MossPiece enum, because ids are counted from kMossPieceBase: "[0.00]"
  // is 277 and "[3.10]" is 283.
  for (const char* piece : {"[0.00]", "[S1]", " Hello there.", "[2.48]", "[S2]", " Hi!", "[3.10]"})
    vo.extra.push_back(byte_level(piece));
  // Each filler is named after its own id, from 284 up to vocab - 1. With vocab at 0 or below 284
  // none is added, and n_vocab falls back to 284.
  for (int i = kMossVocab; i < f.vocab; ++i) vo.extra.push_back("<filler:" + std::to_string(i) + ">");
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  const int n_vocab = std::max<int>(f.vocab, kMossVocab);

  const std::string e = "stt.moss.encoder.";
  const std::string d = "stt.moss.decoder.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "d_model", f.d_model);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "ffn_dim", f.enc_ffn);
  b.u32(e + "num_mel_bins", f.mel_bins);
  b.u32(e + "max_source_positions", f.max_source_positions);
  b.str(e + "activation", "gelu");
  // Must equal the input width of adaptor.fc1 below. The frames fed to it are d_model wide, so
  // d_model and hidden have to be equal, as they are in the fixtures here (16 and 1024).
  b.u32("stt.moss.adaptor.input_dim", f.hidden * f.merge);
  b.u32("stt.moss.audio_merge_size", f.merge);
  chat_decoder_keys(b, d,
                    {f.dec_layers, f.hidden, f.ffn, f.dec_heads, f.kv_heads, f.head_dim, f.rms_eps, f.rope_theta,
                     f.positions, true, n_vocab});
  b.u32("stt.moss.audio_token_id", kChatAudioPad);
  b.f32("stt.moss.audio_tokens_per_second", f.tokens_per_second);
  b.u32("stt.moss.time_marker_every_seconds", f.marker_every);
  b.boolean("stt.moss.enable_time_marker", f.time_marker);
  b.arr_i32("stt.moss.prompt_prefix_tokens", moss_prefix(f));
  b.arr_i32("stt.moss.prompt_suffix_tokens", moss_suffix(f));
  std::vector<int32_t> digits;
  for (int i = 0; i < 10; ++i) digits.push_back(kMossDigitZero + i);
  b.arr_i32("stt.moss.digit_tokens", digits);
  if (f.instruction) {
    b.str("stt.moss.prompt_instruction", f.instruction_text);
    b.arr_i32("stt.moss.prompt_instruction_head_tokens", moss_instruction_head());
    b.arr_i32("stt.moss.prompt_instruction_tail_tokens", moss_instruction_tail());
  }
  audio_mel_keys(b, {f.mel_bins, f.sample_rate, f.n_fft, f.win_length, f.hop_length, f.normalize});
  b.u32("stt.frontend.chunk_length", 30);
  if (f.n_samples > 0) b.u32("stt.frontend.n_samples", static_cast<uint32_t>(f.n_samples));
  b.u32("stt.frontend.nb_max_frames", 3000);

  Writer w(b, f);
  const int bins = f.n_fft / 2 + 1;
  // Draws from the Writer, so turning stored_filterbank on also shifts the random values of all
  // tensors that follow. The stored window is computed and leaves the seed alone.
  if (f.stored_filterbank)
    b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {bins, f.mel_bins},
                    w.values(static_cast<size_t>(bins * f.mel_bins), 0.005f, 0.01f));
  if (f.stored_window)
    b.tensor_values("frontend.window", GGML_TYPE_F32, {f.win_length}, stored_hann_window(f.win_length));

  const int D = f.d_model;
  // Lets the shared layer writers decide names, shapes and order while the values and types stay
  // those of this fixture. A gap takes no seed, so it does not disturb later weights.
  const ChatAudioSink layer = [&](ChatAudioFill fill, const std::string& name, std::vector<int64_t> ne) {
    switch (fill) {
      case ChatAudioFill::kMatrix: w.matrix(name, ne[0], ne[1]); break;
      case ChatAudioFill::kNorm: w.norm(name, ne[0]); break;
      case ChatAudioFill::kBias: w.bias(name, ne[0]); break;
      case ChatAudioFill::kGap: b.gap(ne[0]); break;
    }
  };
  w.conv("enc.conv.0.weight", f.mel_bins, D);
  w.bias("enc.conv.0.bias", D);
  w.conv("enc.conv.1.weight", D, D);
  w.bias("enc.conv.1.bias", D);
  b.tensor_values("enc.pos_emb.weight", GGML_TYPE_F32, {D, f.max_source_positions},
                  w.values(static_cast<size_t>(D) * f.max_source_positions, 0.1f, 0.0f));
  w.norm("enc.final_norm.weight", D);
  w.bias("enc.final_norm.bias", D);
  for (int i = 0; i < f.enc_layers; ++i) audio_encoder_layer(i, D, f.enc_ffn, layer);
  const int h = f.hidden;
  w.matrix("adaptor.fc1.weight", int64_t{h} * f.merge, h);
  w.bias("adaptor.fc1.bias", h);
  w.matrix("adaptor.fc2.weight", h, h);
  w.bias("adaptor.fc2.bias", h);
  w.norm("adaptor.norm_out.weight", h);
  w.bias("adaptor.norm_out.bias", h);
  // The embedding has its own type setting but needs the same fallback for narrow rows, and its
  // row count is the padded vocabulary size.
  b.tensor_values("dec.token_embd.weight", Writer::fit(f.embedding, h), {h, n_vocab},
                  w.values(static_cast<size_t>(h) * n_vocab, 0.5f, 0.0f));
  for (int i = 0; i < f.dec_layers; ++i)
    chat_decoder_layer(i, {h, f.dec_heads, f.kv_heads, f.head_dim, f.ffn, true, f.gate_up_apart}, layer);
  w.norm("dec.output_norm.weight", h);
  return b;
}

}  // namespace testkit
