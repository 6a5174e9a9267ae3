/*
 * Builds a Qwen3-ASR model in memory as a GGUF builder: capability and tokenizer keys, then the
 * encoder, decoder and frontend settings, then the weights. The fixture supplies most sizes for
 * both keys and tensors, so the two agree as long as they read the same fields. Encoder and
 * decoder meet at f.hidden, the width of the encoder's last projection and of the token embedding.
 * Most weights go through Writer, whose seed advances with each tensor, so their order decides
 * their values.
 */
#include "kit/engine/qwen3_asr_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

// The salt of this kit's value sequence.
constexpr uint32_t kSalt = 777u;

// Writes tensors of a few kinds, each with the next seed. It keeps references to the builder and
// the fixture, so both must outlive it.
class Writer {
 public:
  Writer(GgufBuilder& b, const Qwen3AsrFixture& f) : b_(b), f_(f), seed_(f.seed) {}

  // A block-quantised type needs rows of whole blocks; a narrower matrix
  // (the tiny convolution projection) is written as F16.
  void matrix(const std::string& name, int64_t in, int64_t out) {
    // Types with a block size of 1, such as F32 and F16, pass unchanged. Q8_0 stays for 896
    // inputs, which are 28 blocks of 32, but not for 24.
    const bool blocks = ggml_blck_size(f_.matrix) > 1;
    const ggml_type type = blocks && in % ggml_blck_size(f_.matrix) != 0 ? GGML_TYPE_F16 : f_.matrix;
    b_.tensor_values(name, type, {in, out},
                     scaled(static_cast<size_t>(in * out), ++seed_, kSalt, 1.0f / std::sqrt(static_cast<float>(in))));
  }
  // One-dimensional weights stay F32 whatever matrix type the fixture asks for.
  void vec(const std::string& name, int64_t n, float scale, float offset) {
    b_.tensor_values(name, GGML_TYPE_F32, {n}, scaled(static_cast<size_t>(n), ++seed_, kSalt, scale, offset));
  }
  // The offset of 1 and the small scale set normalisation weights apart from biases, which get no
  // offset.
  void norm(const std::string& name, int64_t n) { vec(name, n, 0.1f, 1.0f); }
  void bias(const std::string& name, int64_t n) { vec(name, n, 0.05f, 0.0f); }
  // Kernels are 3 by 3 and use the fixture's own convolution type. The scale falls with the 9 *
  // cin inputs that each output sums.
  void conv(const std::string& name, int64_t cin, int64_t cout) {
    b_.tensor_values(name, f_.conv, {3, 3, cin, cout},
                     scaled(static_cast<size_t>(9 * cin * cout), ++seed_, kSalt, 1.0f / std::sqrt(9.0f * cin)));
  }

 private:
  GgufBuilder& b_;
  const Qwen3AsrFixture& f_;
  uint32_t seed_;
};

// Three halvings that round up, one for each convolution: 128 becomes 64, 32 and 16, while 25
// becomes 13, 7 and 4. The input width of the projection after the convolutions depends on it.
int after_subsample(int n) {
  for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
  return n;
}

}  // namespace

std::vector<std::string> qwen3_asr_languages() {
  return {"zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja",
          "tr", "hi", "ms", "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk"};
}

Qwen3AsrFixture qwen3_asr_bench_fixture() {
  Qwen3AsrFixture f;
  f.enc_layers = 18;
  f.enc_d_model = 896;
  f.enc_heads = 14;
  f.enc_ffn = 3584;
  f.mel_bins = 128;
  f.downsample_hidden = 480;
  f.n_window = 50;
  f.dec_layers = 28;
  f.hidden = 1024;
  // Heads times head_dim is 16 * 128 = 2048, twice the hidden size, so neither can be derived from
  // the other.
  f.dec_heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  // The three sections add up to 64, half of head_dim, because rotary positions turn pairs of
  // values. Change them together with head_dim.
  f.sections[0] = 24;
  f.sections[1] = 20;
  f.sections[2] = 20;
  f.ffn = 3072;
  f.positions = 65536;
  f.n_fft = 400;
  f.matrix = GGML_TYPE_Q8_0;
  f.conv = GGML_TYPE_F16;
  return f;
}

GgufBuilder qwen3_asr_gguf(const Qwen3AsrFixture& f, int vocab) {
  GgufBuilder b;
  b.str("general.architecture", "qwen3_asr");
  if (f.languages) b.arr_str("general.languages", qwen3_asr_languages());
  if (f.lang_detect) b.boolean("stt.capability.lang_detect", true);

  ChatVocabOptions vo;
  const int base = kChatTokens;
  // Fills the vocabulary up to the requested size with names made distinct by their number. A
  // vocab at or below the base adds none.
  for (int i = base; i < vocab; ++i) vo.extra.push_back("<filler:" + std::to_string(i) + ">");
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  // A smaller request is raised to the base vocabulary. The vocab_size key and the embedding rows
  // both use this number and must stay equal.
  const int n_vocab = std::max(vocab, base);

  const std::string e = "stt.qwen3_asr.encoder.";
  const std::string d = "stt.qwen3_asr.decoder.";
  b.u32(e + "n_layers", f.enc_layers);
  b.u32(e + "d_model", f.enc_d_model);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "ffn_dim", f.enc_ffn);
  b.u32(e + "num_mel_bins", f.mel_bins);
  b.u32(e + "downsample_hidden", f.downsample_hidden);
  // The encoder ends at the decoder's hidden size, so its frames can stand beside token
  // embeddings.
  b.u32(e + "output_dim", f.hidden);
  b.u32(e + "max_source_positions", 1500);
  b.u32(e + "n_window", f.n_window);
  b.u32(e + "n_window_infer", 800);
  b.u32(e + "conv_chunksize", 500);
  b.str(e + "activation", "gelu");
  b.u32(d + "n_layers", f.dec_layers);
  b.u32(d + "hidden_size", f.hidden);
  b.u32(d + "intermediate_size", f.ffn);
  b.u32(d + "n_heads", f.dec_heads);
  b.u32(d + "n_kv_heads", f.kv_heads);
  b.u32(d + "head_dim", f.head_dim);
  b.str(d + "hidden_act", "silu");
  b.f32(d + "rms_norm_eps", f.rms_eps);
  b.f32(d + "rope_theta", f.rope_theta);
  b.u32(d + "rope_mrope_section_t", f.sections[0]);
  b.u32(d + "rope_mrope_section_h", f.sections[1]);
  b.u32(d + "rope_mrope_section_w", f.sections[2]);
  b.boolean(d + "rope_mrope_interleaved", true);
  b.u32(d + "max_position_embeddings", f.positions);
  // Tied embeddings: no separate output matrix is written at the end, as the token embedding
  // serves for both.
  b.boolean(d + "tie_word_embeddings", true);
  b.u32(d + "vocab_size", n_vocab);
  b.u32("stt.qwen3_asr.audio_token_id", kChatAudioPad);
  b.u32("stt.qwen3_asr.audio_start_token_id", kChatAudioStart);
  b.u32("stt.qwen3_asr.audio_end_token_id", kChatAudioEnd);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", f.mel_bins);
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", f.n_fft);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "global");
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  // Half the sample rate, the highest frequency the samples can hold.
  b.f32("stt.frontend.f_max", static_cast<float>(f.sample_rate) / 2.0f);
  b.str("stt.frontend.pad_mode", "reflect");
  b.str("stt.frontend.mel_norm", "slaney");
  b.boolean("stt.frontend.center", true);
  b.u32("stt.frontend.chunk_length", 30);
  // Fixed at 30 seconds of 16000 Hz, and the 3000 frames below at a hop of 160. They do not follow
  // the fixture's rate or hop.
  b.u32("stt.frontend.n_samples", 480000);
  b.u32("stt.frontend.nb_max_frames", 3000);

  // A real transform of n_fft samples has this many distinct bins: 201 for 400. The stored
  // filterbank has one row of them per mel band, drawn from a fixed seed and so the same for all
  // fixture seeds.
  const int bins = f.n_fft / 2 + 1;
  if (f.stored_filterbank)
    b.tensor_values("frontend.mel_filterbank", GGML_TYPE_F32, {bins, f.mel_bins},
                    scaled(static_cast<size_t>(bins * f.mel_bins), 3, kSalt, 0.01f, 0.01f));
  if (f.stored_window) {
    std::vector<float> w(static_cast<size_t>(f.win_length));
    for (int i = 0; i < f.win_length; ++i)
      w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / f.win_length);
    b.tensor_values("frontend.window", GGML_TYPE_F32, {f.win_length}, w);
  }

  Writer w(b, f);
  const int DH = f.downsample_hidden;
  const int D = f.enc_d_model;
  const int Mp = after_subsample(f.mel_bins);
  w.conv("enc.conv.0.weight", 1, DH);
  w.bias("enc.conv.0.bias", DH);
  w.conv("enc.conv.1.weight", DH, DH);
  w.bias("enc.conv.1.bias", DH);
  w.conv("enc.conv.2.weight", DH, DH);
  w.bias("enc.conv.2.bias", DH);
  // Channels and remaining mel rows are flattened into one input: 480 * 16 = 7680 in the bench
  // fixture. This projection gets no bias.
  w.matrix("enc.conv_out.weight", int64_t{DH} * Mp, D);
  for (int i = 0; i < f.enc_layers; ++i) {
    w.norm(fmt("enc.blocks.%d.norm_attn.weight", i), D);
    w.bias(fmt("enc.blocks.%d.norm_attn.bias", i), D);
    for (const char* p : {"q", "k", "v", "out"}) {
      // The joined name still contains %d, which fmt fills with the layer. The temporary string
      // lives until the call ends, so its pointer stays valid.
      w.matrix(fmt((std::string("enc.blocks.%d.attn.") + p + ".weight").c_str(), i), D, D);
      w.bias(fmt((std::string("enc.blocks.%d.attn.") + p + ".bias").c_str(), i), D);
    }
    w.norm(fmt("enc.blocks.%d.norm_ffn.weight", i), D);
    w.bias(fmt("enc.blocks.%d.norm_ffn.bias", i), D);
    w.matrix(fmt("enc.blocks.%d.ffn.fc1.weight", i), D, f.enc_ffn);
    w.bias(fmt("enc.blocks.%d.ffn.fc1.bias", i), f.enc_ffn);
    w.matrix(fmt("enc.blocks.%d.ffn.fc2.weight", i), f.enc_ffn, D);
    w.bias(fmt("enc.blocks.%d.ffn.fc2.bias", i), D);
  }
  w.norm("enc.ln_post.weight", D);
  w.bias("enc.ln_post.bias", D);
  w.matrix("enc.proj1.weight", D, D);
  w.bias("enc.proj1.bias", D);
  w.matrix("enc.proj2.weight", D, f.hidden);
  w.bias("enc.proj2.bias", f.hidden);
  const int h = f.hidden;
  // Bypasses Writer::matrix and its F16 fallback, so the hidden size must be whole blocks of
  // f.matrix. The seed is set apart from the running one, so the layer counts do not affect the
  // embedding.
  b.tensor_values("dec.token_embd.weight", f.matrix, {h, n_vocab},
                  scaled(static_cast<size_t>(h) * n_vocab, f.seed + 1000, kSalt, 0.5f));
  for (int i = 0; i < f.dec_layers; ++i) {
    w.norm(fmt("dec.blocks.%d.norm_attn.weight", i), h);
    w.norm(fmt("dec.blocks.%d.norm_ffn.weight", i), h);
    // Queries use all heads, while keys and values use the smaller count of shared heads: 2048
    // against 1024 outputs in the bench fixture. The decoder's projections have no biases.
    w.matrix(fmt("dec.blocks.%d.attn.q.weight", i), h, int64_t{f.dec_heads} * f.head_dim);
    w.matrix(fmt("dec.blocks.%d.attn.k.weight", i), h, int64_t{f.kv_heads} * f.head_dim);
    w.matrix(fmt("dec.blocks.%d.attn.v.weight", i), h, int64_t{f.kv_heads} * f.head_dim);
    w.matrix(fmt("dec.blocks.%d.attn.o.weight", i), int64_t{f.dec_heads} * f.head_dim, h);
    // As long as one head, not the full projection, so the same weights apply to each head.
    w.norm(fmt("dec.blocks.%d.attn.q_norm.weight", i), f.head_dim);
    w.norm(fmt("dec.blocks.%d.attn.k_norm.weight", i), f.head_dim);
    w.matrix(fmt("dec.blocks.%d.ffn.gate.weight", i), h, f.ffn);
    // Separates the gate and up matrices, which are otherwise added one right after the other.
    if (f.gate_up_apart) b.gap(64);
    w.matrix(fmt("dec.blocks.%d.ffn.up.weight", i), h, f.ffn);
    w.matrix(fmt("dec.blocks.%d.ffn.down.weight", i), f.ffn, h);
  }
  w.norm("dec.output_norm.weight", h);
  return b;
}

}  // namespace testkit
