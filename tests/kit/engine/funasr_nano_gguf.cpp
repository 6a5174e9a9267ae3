/*
 * Builds a whole FunASR Nano model file in memory: tokenizer, metadata keys, then the tensors of
 * the encoder, adaptor and decoder. The same fixture fields feed both the keys and the tensor
 * shapes, so the two agree as long as a change is made to both. SANM blocks draw their weights
 * from seeds of their own, while the remaining tensors share one running generator in the Writer
 * and so depend on the order in which they are written.
 */
#include "kit/engine/funasr_nano_gguf.hpp"

#include "kit/engine/sanm_gguf.hpp"
#include "kit/engine/sanm_reference.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {
namespace {

// Adds seeded tensors to the builder, with one generator state carried from tensor to tensor. A
// new call in the middle changes the values of the later Writer tensors but not those of the SANM
// blocks. It holds references, so the builder and the fixture must outlive it.
class Writer {
 public:
  Writer(GgufBuilder& b, const FunAsrNanoFixture& f) : b_(b), f_(f), state_(f.seed * 2654435761u + 9u) {}

  std::vector<float> values(size_t n, float scale, float center = 0.0f) {
    std::vector<float> v(n);
    for (float& x : v) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      // The remainder maps to [-1, 1), so a norm weight with scale 0.2 and center 1 lies in [0.8,
      // 1.2) and never flips or wipes out a channel.
      x = center + scale * (static_cast<float>(state_ % 20000u) / 10000.0f - 1.0f);
    }
    return v;
  }
  // The shape is {in, out} as ggml orders it, with the input width as the row length. That width
  // also takes part in choosing the stored type, and the 1 / sqrt(in) scale keeps outputs level as
  // layers widen: 1024 inputs give about 0.031.
  void matrix(const std::string& name, int64_t in, int64_t out) {
    b_.tensor_values(name, sanm_matrix_type(f_.matrix, in), {in, out},
                     values(static_cast<size_t>(in * out), 1.0f / std::sqrt(static_cast<float>(in))));
  }
  void norm(const std::string& name, int64_t n) {
    b_.tensor_values(name, GGML_TYPE_F32, {n}, values(static_cast<size_t>(n), 0.2f, 1.0f));
  }
  void bias(const std::string& name, int64_t n) {
    b_.tensor_values(name, GGML_TYPE_F32, {n}, values(static_cast<size_t>(n), 0.1f));
  }

 private:
  GgufBuilder& b_;
  const FunAsrNanoFixture& f_;
  uint32_t state_;
};

}  // namespace

// Sizes for measuring speed rather than checking values; fields not set here keep their defaults.
// It is costly to build: the token embedding alone is 1024 * 151936, about 156 million floats,
// before it is stored.
FunAsrNanoFixture funasr_nano_bench_fixture() {
  FunAsrNanoFixture f;
  f.num_mels = 80;
  f.lfr_m = 7;
  f.lfr_n = 6;
  f.d_model = 512;
  f.enc_heads = 4;
  f.d_ff = 2048;
  f.kernel = 11;
  f.n_blocks = 50;
  f.tp_blocks = 20;
  f.adaptor_blocks = 2;
  f.pre_ffn = 2048;
  f.block_ffn = 2048;
  f.adaptor_heads = 8;
  f.adaptor_d_head = 128;
  f.dec_layers = 28;
  f.hidden = 1024;
  f.dec_heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.ffn = 3072;
  f.positions = 40960;
  f.vocab = 151936;
  f.matrix = GGML_TYPE_Q8_0;
  return f;
}

// Carries over the decoder's shape, its constants and its matrix type only. The vocabulary size
// and the seed are not copied, so code that needs them must take them from the original fixture.
Qwen3AsrFixture funasr_nano_decoder_shape(const FunAsrNanoFixture& f) {
  Qwen3AsrFixture q;
  q.dec_layers = f.dec_layers;
  q.hidden = f.hidden;
  q.dec_heads = f.dec_heads;
  q.kv_heads = f.kv_heads;
  q.head_dim = f.head_dim;
  q.ffn = f.ffn;
  q.positions = f.positions;
  q.rope_theta = f.rope_theta;
  q.rms_eps = f.rms_eps;
  q.matrix = f.matrix;
  return q;
}

GgufBuilder funasr_nano_gguf(const FunAsrNanoFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "funasr_nano");
  // An unset variant leaves the key out altogether, which is not the same as an empty string.
  if (f.variant) b.str("stt.variant", *f.variant);

  ChatVocabOptions vo;
  // Pads the vocabulary with unique filler tokens from id kChatTokens up to f.vocab - 1. A smaller
  // f.vocab adds none.
  for (int i = kChatTokens; i < f.vocab; ++i) vo.extra.push_back("<filler:" + std::to_string(i) + ">");
  GgufPtr tok = chat_vocab(vo);
  copy_tokenizer_keys(tok.get(), b);
  // The chat tokens are there in any case, so the count never drops below them. The vocab_size key
  // and the embedding both use this number and not f.vocab, which keeps them in step with the
  // tokenizer.
  const int n_vocab = std::max(f.vocab, kChatTokens);
  // The second case stores a number under a key that normally holds text, so that a reader's type
  // check can be tested. Any other setting adds no template here.
  if (f.chat_template == FunAsrNanoFixture::Template::kString)
    b.str("tokenizer.chat_template", "{% for message in messages %}{{ message.content }}{% endfor %}");
  else if (f.chat_template == FunAsrNanoFixture::Template::kOtherType)
    b.u32("tokenizer.chat_template", 7);

  const std::string e = "stt.funasr_nano.encoder.";
  const std::string a = "stt.funasr_nano.adaptor.";
  const std::string d = "stt.funasr_nano.decoder.";
  const int D = f.d_input();
  const int llm = f.llm_dim();
  b.u32(e + "n_blocks", f.n_blocks);
  b.u32(e + "tp_blocks", f.tp_blocks);
  b.u32(e + "d_model", f.d_model);
  // The first encoder block below takes this same width as its input, so key and tensor must
  // change together.
  b.u32(e + "d_input", D);
  b.u32(e + "n_heads", f.enc_heads);
  b.u32(e + "d_ff", f.d_ff);
  b.u32(e + "kernel_size", f.kernel);
  b.u32(e + "sanm_shift", 0);
  b.str(e + "attention_type", "sanm");
  b.boolean(e + "normalize_before", true);
  b.u32(a + "n_blocks", f.adaptor_blocks);
  b.u32(a + "encoder_dim", f.d_model);
  b.u32(a + "llm_dim", llm);
  b.u32(a + "pre_ffn_dim", f.pre_ffn);
  b.u32(a + "block_ffn_dim", f.block_ffn);
  b.u32(a + "n_heads", f.adaptor_heads);
  b.u32(a + "d_head", f.adaptor_d_head);
  b.f32(a + "layer_norm_eps", f.adaptor_eps);
  b.str(a + "activation", "relu");
  b.u32(a + "downsample_rate", 1);
  b.boolean(a + "use_low_frame_rate", f.low_frame_rate);
  b.u32(d + "n_layers", f.dec_layers);
  b.u32(d + "hidden_size", f.hidden);
  b.u32(d + "intermediate_size", f.ffn);
  b.u32(d + "n_heads", f.dec_heads);
  b.u32(d + "n_kv_heads", f.kv_heads);
  b.u32(d + "head_dim", f.head_dim);
  b.u32(d + "vocab_size", n_vocab);
  b.u32(d + "max_position_embeddings", f.positions);
  b.f32(d + "rms_norm_eps", f.rms_eps);
  b.f32(d + "rope_theta", f.rope_theta);
  // Matches the tensors below: no separate output matrix is written, and the token embedding is
  // the one tensor as wide as the vocabulary.
  b.boolean(d + "tie_word_embeddings", true);
  b.str(d + "activation", "silu");
  b.str("stt.frontend.type", "kaldi_fbank_lfr");
  b.u32("stt.frontend.num_mels", f.num_mels);
  b.u32("stt.frontend.sample_rate", f.sample_rate);
  b.u32("stt.frontend.n_fft", 512);
  b.u32("stt.frontend.win_length", f.win_length);
  b.u32("stt.frontend.hop_length", f.hop_length);
  b.str("stt.frontend.window", "hamming");
  b.str("stt.frontend.normalize", "none");
  b.str("stt.frontend.fbank_style", "kaldi_htk");
  b.f32("stt.frontend.dither", 0.0f);
  b.boolean("stt.frontend.upscale_samples", true);
  b.boolean("stt.frontend.snip_edges", true);
  b.u32("stt.frontend.lfr_m", f.lfr_m);
  b.u32("stt.frontend.lfr_n", f.lfr_n);
  b.boolean("stt.frontend.apply_cmvn", false);

  Writer w(b, f);
  const int dm = f.d_model;
  const ggml_type kernel = GGML_TYPE_F32;
  // The first block stands apart because it alone changes the width, from D to dm; the others map
  // dm to dm.
  write_sanm_block(b, "enc.encoders0.0", sanm_random_weights(D, dm, f.d_ff, f.enc_heads, f.kernel, f.seed * 131u),
                   f.matrix, kernel);
  // n_blocks counts the block above, so 50 gives encoders0.0 and then encoders.0 to encoders.48.
  // The 1 + i in the seed keeps these blocks from repeating the first one's weights.
  for (int i = 0; i + 1 < f.n_blocks; ++i)
    write_sanm_block(b, "enc.encoders." + std::to_string(i),
                     sanm_random_weights(dm, dm, f.d_ff, f.enc_heads, f.kernel, f.seed * 131u + 1 + i), f.matrix,
                     kernel);
  w.norm("enc.after_norm.weight", dm);
  w.bias("enc.after_norm.bias", dm);
  // Here tp_blocks is the full count, with no block set apart. The other multiplier starts the
  // seeds elsewhere: fixture seed 1 gives 977 upwards, against 131 upwards for the encoder blocks.
  for (int i = 0; i < f.tp_blocks; ++i)
    write_sanm_block(b, "enc.tp_encoders." + std::to_string(i),
                     sanm_random_weights(dm, dm, f.d_ff, f.enc_heads, f.kernel, f.seed * 977u + i), f.matrix, kernel);
  w.norm("enc.tp_norm.weight", dm);
  w.bias("enc.tp_norm.bias", dm);

  // The two layers lead from the encoder width through pre_ffn to the decoder side's width, llm,
  // which the adaptor blocks then keep.
  w.matrix("adaptor.linear1.weight", dm, f.pre_ffn);
  w.bias("adaptor.linear1.bias", f.pre_ffn);
  w.matrix("adaptor.linear2.weight", f.pre_ffn, llm);
  w.bias("adaptor.linear2.bias", llm);
  for (int i = 0; i < f.adaptor_blocks; ++i) {
    const std::string p = "adaptor.blocks." + std::to_string(i);
    w.norm(p + ".norm_attn.weight", llm);
    w.bias(p + ".norm_attn.bias", llm);
    // The four matrices are square whatever the head count; adaptor_heads and adaptor_d_head reach
    // the file only as keys.
    for (const char* x : {".attn.q", ".attn.k", ".attn.v", ".attn.out"}) {
      w.matrix(p + x + ".weight", llm, llm);
      w.bias(p + x + ".bias", llm);
    }
    w.norm(p + ".norm_ffn.weight", llm);
    w.bias(p + ".norm_ffn.bias", llm);
    w.matrix(p + ".ffn.fc1.weight", llm, f.block_ffn);
    w.bias(p + ".ffn.fc1.bias", f.block_ffn);
    w.matrix(p + ".ffn.fc2.weight", f.block_ffn, llm);
    w.bias(p + ".ffn.fc2.bias", llm);
  }

  const int h = f.hidden;
  // The scale is a plain 0.5 and not tied to the width, since rows are looked up as token vectors.
  b.tensor_values("dec.token_embd.weight", sanm_matrix_type(f.matrix, h), {h, n_vocab},
                  w.values(static_cast<size_t>(h) * static_cast<size_t>(n_vocab), 0.5f));
  for (int i = 0; i < f.dec_layers; ++i) {
    const std::string p = "dec.layers." + std::to_string(i) + ".";
    w.norm(p + "norm_attn.weight", h);
    w.norm(p + "norm_ffn.weight", h);
    // Heads times head_dim need not equal the hidden size: the bench fixture has 16 * 128 = 2048
    // against 1024. Keys and values use kv_heads, there 8 * 128 = 1024, so each of their heads
    // serves two query heads. The output matrix leads back from the query width to h.
    w.matrix(p + "attn.q.weight", h, int64_t{f.dec_heads} * f.head_dim);
    w.matrix(p + "attn.k.weight", h, int64_t{f.kv_heads} * f.head_dim);
    w.matrix(p + "attn.v.weight", h, int64_t{f.kv_heads} * f.head_dim);
    w.matrix(p + "attn.o.weight", int64_t{f.dec_heads} * f.head_dim, h);
    // These norms are as long as one head, not the whole query or key width, so all heads share
    // them.
    w.norm(p + "attn.q_norm.weight", f.head_dim);
    w.norm(p + "attn.k_norm.weight", f.head_dim);
    w.matrix(p + "ffn.gate.weight", h, f.ffn);
    // Must stay between the two writes: without it the gate and up matrices are added straight
    // after each other.
    if (f.gate_up_apart) b.gap(64);
    w.matrix(p + "ffn.up.weight", h, f.ffn);
    w.matrix(p + "ffn.down.weight", f.ffn, h);
  }
  // Like the other decoder norms it has no bias, unlike those of the encoder and the adaptor.
  w.norm("dec.output_norm.weight", h);
  return b;
}

}  // namespace testkit
