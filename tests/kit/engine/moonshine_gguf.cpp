/*
 * Builds synthetic Moonshine model files: metadata, a vocabulary extended from the GPT-2 fixture,
 * and random tensors for the convolution stem, encoder and decoder. The helpers in moonshine_kit
 * each write one part into a builder passed to them, and moonshine_gguf calls them in turn. A
 * Tensors object ties the builder to one generator state, so a tensor's values depend on the seed
 * and on the tensors written before it.
 */
#include "kit/engine/moonshine_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

// Uniform values in [center - scale, center + scale).
std::vector<float> random_values(size_t n, uint32_t& state, float scale, float center) {
  // The state belongs to the caller and must not be zero, which xorshift never leaves. A remainder
  // of 5000 becomes -0.5, so scale 0.2 and center 1 give 0.9.
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v[i] = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

// Copies the strings out, so the result does not depend on the vocabulary object that is local to
// this function.
std::vector<std::string> base_tokens() {
  GgufPtr vocab = gpt2_vocab();
  const int64_t key = gguf_find_key(vocab.get(), "tokenizer.ggml.tokens");
  std::vector<std::string> tokens;
  for (size_t i = 0; i < gguf_get_arr_n(vocab.get(), key); ++i) tokens.emplace_back(gguf_get_arr_str(vocab.get(), key, i));
  return tokens;
}

}  // namespace

namespace moonshine_kit {

// The element count is the product of the dimensions and is taken before ne is moved away. The
// draw advances state_, so reordering calls changes the contents of later tensors.
void Tensors::operator()(const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center) {
  size_t n = 1;
  for (int64_t e : ne) n *= static_cast<size_t>(e);
  b_.tensor_values(name, type, std::move(ne), random_values(n, state_, scale, center));
}

void Tensors::layer(const char* pattern, int i, ggml_type type, std::vector<int64_t> ne, float scale, float center) {
  (*this)(fmt(pattern, i), type, std::move(ne), scale, center);
}

// The prefix p must end with its dot, since key names are appended directly. The head padding key
// is left out when pad_multiple is zero or negative, so a file without that key can be produced
// too.
void token_keys(GgufBuilder& b, const std::string& p, float partial_rotary, float rope_theta, int pad_multiple) {
  b.u32(p + "bos_token_id", kMoonshineBos);
  b.u32(p + "eos_token_id", kMoonshineEos);
  b.u32(p + "pad_token_id", kMoonshinePad);
  b.u32(p + "decoder_start_token_id", kMoonshineStart);
  b.f32(p + "partial_rotary_factor", partial_rotary);
  b.f32(p + "rope_theta", rope_theta);
  b.boolean(p + "attention_bias", false);
  if (pad_multiple > 0) b.u32(p + "pad_head_dim_to_multiple_of", static_cast<uint32_t>(pad_multiple));
}

// Starts from the GPT-2 tokenizer keys, then writes token and type lists of the fixture's own
// size. The list holds at least kMoonshineTokens entries, so it can be longer than the vocab a
// fixture asks for.
void vocabulary(GgufBuilder& b, int vocab) {
  copy_tokenizer_keys(gpt2_vocab().get(), b);
  const int n_tokens = std::max(vocab, kMoonshineTokens);
  std::vector<std::string> tokens(static_cast<size_t>(n_tokens));
  std::vector<int32_t> types(static_cast<size_t>(n_tokens), 1);
  for (int32_t id = 0; id < n_tokens; ++id) tokens[static_cast<size_t>(id)] = moonshine_fixture_token(id);
  // Type 3 marks control tokens in GGUF. The ids index the list directly, so they must lie below
  // n_tokens.
  for (int32_t id : {269, 270, 271, kMoonshineStart, kMoonshineEos, kMoonshineBos, kMoonshinePad})
    types[static_cast<size_t>(id)] = 3;
  b.arr_str("tokenizer.ggml.tokens", std::move(tokens));
  b.arr_i32("tokenizer.ggml.token_type", std::move(types));
  b.u32("tokenizer.ggml.eos_token_id", kMoonshineEos);
  b.u32("tokenizer.ggml.bos_token_id", kMoonshineBos);
}

// The attention width attn is separate from d, so q, k and v may project to a different width and
// out brings it back. moonshine_gguf passes d for both.
void encoder_layers(Tensors& t, int layers, int d, int attn, int ffn, ggml_type m) {
  const ggml_type v = GGML_TYPE_F32;
  // Scaling by the inverse square root of the input width keeps outputs at a similar size across
  // fixtures. Queries and keys get twice that, which makes their dot products four times larger
  // and the attention weights less even.
  const float ws = 1.0f / std::sqrt(static_cast<float>(d));
  for (int i = 0; i < layers; ++i) {
    t.layer("enc.blocks.%d.norm_attn.weight", i, v, {d}, 0.2f, 1.0f);
    t.layer("enc.blocks.%d.attn.q.weight", i, m, {d, attn}, 2 * ws);
    t.layer("enc.blocks.%d.attn.k.weight", i, m, {d, attn}, 2 * ws);
    t.layer("enc.blocks.%d.attn.v.weight", i, m, {d, attn}, ws);
    t.layer("enc.blocks.%d.attn.out.weight", i, m, {attn, d}, ws);
    t.layer("enc.blocks.%d.norm_ffn.weight", i, v, {d}, 0.2f, 1.0f);
    t.layer("enc.blocks.%d.ffn.fc1.weight", i, m, {d, ffn}, ws);
    t.layer("enc.blocks.%d.ffn.fc1.bias", i, v, {ffn}, 0.1f);
    // This matrix reads ffn inputs, not d, so its scale uses ffn.
    t.layer("enc.blocks.%d.ffn.fc2.weight", i, m, {ffn, d}, 1.0f / std::sqrt(static_cast<float>(ffn)));
    t.layer("enc.blocks.%d.ffn.fc2.bias", i, v, {d}, 0.1f);
  }
}

// Compared with the encoder blocks, these add cross-attention between self-attention and the
// feed-forward step. Its k and v take inputs of width d, so the encoder output must have the
// decoder's width.
void decoder_layers(Tensors& t, int layers, int d, int ffn, ggml_type m) {
  const ggml_type v = GGML_TYPE_F32;
  const float wd = 1.0f / std::sqrt(static_cast<float>(d));
  const int64_t F = ffn;
  for (int i = 0; i < layers; ++i) {
    t.layer("dec.blocks.%d.norm_self.weight", i, v, {d}, 0.2f, 1.0f);
    t.layer("dec.blocks.%d.self_attn.q.weight", i, m, {d, d}, 2 * wd);
    t.layer("dec.blocks.%d.self_attn.k.weight", i, m, {d, d}, 2 * wd);
    t.layer("dec.blocks.%d.self_attn.v.weight", i, m, {d, d}, wd);
    t.layer("dec.blocks.%d.self_attn.out.weight", i, m, {d, d}, wd);
    t.layer("dec.blocks.%d.norm_cross.weight", i, v, {d}, 0.2f, 1.0f);
    t.layer("dec.blocks.%d.cross_attn.q.weight", i, m, {d, d}, 2 * wd);
    t.layer("dec.blocks.%d.cross_attn.k.weight", i, m, {d, d}, 2 * wd);
    t.layer("dec.blocks.%d.cross_attn.v.weight", i, m, {d, d}, wd);
    t.layer("dec.blocks.%d.cross_attn.out.weight", i, m, {d, d}, wd);
    t.layer("dec.blocks.%d.norm_ffn.weight", i, v, {d}, 0.2f, 1.0f);
    // fc1 produces twice what fc2 takes in, because the feed-forward step is gated: one half
    // multiplies the other. With ffn = 1152, fc1 gives 2304 values and fc2 reads 1152.
    t.layer("dec.blocks.%d.ffn.fc1.weight", i, m, {d, 2 * F}, wd);
    t.layer("dec.blocks.%d.ffn.fc1.bias", i, v, {2 * F}, 0.1f);
    t.layer("dec.blocks.%d.ffn.fc2.weight", i, m, {F, d}, 1.0f / std::sqrt(static_cast<float>(F)));
    t.layer("dec.blocks.%d.ffn.fc2.bias", i, v, {d}, 0.1f);
  }
}

}  // namespace moonshine_kit

MoonshineFixture moonshine_bench_fixture() {
  MoonshineFixture f;
  f.d_model = 288;
  f.n_heads = 8;
  f.enc_layers = 6;
  f.dec_layers = 6;
  f.enc_ffn = 1152;
  f.dec_ffn = 1152;
  f.kernels = {127, 7, 3};
  // The strides multiply to 384 samples per encoder frame, which is 24 ms at 16 kHz. The last
  // channel count equals d_model, the width the encoder blocks read.
  f.strides = {64, 3, 2};
  f.channels = {288, 576, 288};
  f.positions = 448;
  f.vocab = 32768;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  return f;
}

std::string moonshine_fixture_token(int32_t id) {
  // The base list is read once, on the first call, and then shared by later calls.
  static const std::vector<std::string> tokens = base_tokens();
  // Ids inside the base vocabulary win over the special names below. Other ids, including negative
  // ones, get a unique placeholder such as "[t900]".
  if (id >= 0 && static_cast<size_t>(id) < tokens.size()) return tokens[static_cast<size_t>(id)];
  switch (id) {
    case kMoonshineStart: return "<|startoftranscript|>";
    case kMoonshineEos: return "</s>";
    case kMoonshineBos: return "<s>";
    case kMoonshinePad: return "<pad>";
    default: break;
  }
  return "[t" + std::to_string(id) + "]";
}

GgufBuilder moonshine_gguf(const MoonshineFixture& f) {
  GgufBuilder b;
  const std::string p = "stt.moonshine.";
  const int d = f.d_model;
  b.str("general.architecture", "moonshine");
  b.u32(p + "encoder.n_layers", static_cast<uint32_t>(f.enc_layers));
  b.u32(p + "encoder.d_model", static_cast<uint32_t>(d));
  b.u32(p + "encoder.n_heads", static_cast<uint32_t>(f.n_heads));
  b.u32(p + "encoder.n_kv_heads", static_cast<uint32_t>(f.n_heads));
  b.u32(p + "encoder.ffn_dim", static_cast<uint32_t>(f.enc_ffn));
  b.str(p + "encoder.activation", "gelu");
  b.u32(p + "decoder.n_layers", static_cast<uint32_t>(f.dec_layers));
  b.u32(p + "decoder.d_model", static_cast<uint32_t>(d));
  b.u32(p + "decoder.n_heads", static_cast<uint32_t>(f.n_heads));
  b.u32(p + "decoder.n_kv_heads", static_cast<uint32_t>(f.n_heads));
  b.u32(p + "decoder.ffn_dim", static_cast<uint32_t>(f.dec_ffn));
  b.str(p + "decoder.activation", "silu");
  b.u32(p + "decoder.vocab_size", static_cast<uint32_t>(f.vocab));
  b.u32(p + "decoder.max_position_embeddings", static_cast<uint32_t>(f.positions));
  b.boolean(p + "decoder.tie_word_embeddings", true);
  moonshine_kit::token_keys(b, p, f.partial_rotary, f.rope_theta, f.pad_multiple);
  // Writes the three stem numbers as either signed or unsigned arrays, so a loader can be tested
  // with both element types.
  auto stem = [&](const std::string& key, const std::array<int, 3>& v) {
    if (f.stem_as_i32)
      b.arr_i32(key, {v[0], v[1], v[2]});
    else
      b.arr_u32(key, {static_cast<uint32_t>(v[0]), static_cast<uint32_t>(v[1]), static_cast<uint32_t>(v[2])});
  };
  stem(p + "conv_stem.channels", f.channels);
  stem(p + "conv_stem.kernel_sizes", f.kernels);
  stem(p + "conv_stem.strides", f.strides);
  b.u32(p + "conv_stem.groupnorm_num_groups", 1);
  b.f32(p + "conv_stem.groupnorm_eps", 1e-5f);
  b.str("stt.frontend.type", "raw");
  b.u32("stt.frontend.sample_rate", 16000);
  // Language detection and translation are written even when false, while the streaming key
  // appears only when capabilities is on. A loader thus meets both a false flag and an absent one.
  b.boolean("stt.capability.lang_detect", f.capabilities);
  b.boolean("stt.capability.translate", f.capabilities);
  b.boolean("stt.capability.timestamps", false);
  if (f.capabilities) b.boolean("stt.capability.streaming", true);

  moonshine_kit::vocabulary(b, f.vocab);

  // The multiplication wraps in 32 bits and spreads small seeds apart, as the generator needs a
  // nonzero and varied start.
  moonshine_kit::Tensors t(b, f.seed * 2654435761u + 17u);
  const auto& c = f.channels;
  const auto& k = f.kernels;
  const ggml_type m = f.matrix;
  const ggml_type v = GGML_TYPE_F32;
  t("enc.conv.0.weight", f.conv, {k[0], 1, c[0]}, 1.0f / std::sqrt(static_cast<float>(k[0])));
  // One output sums over kernel width times input channels: 7 * 288 = 2016 inputs give a
  // half-width of about 0.022.
  t("enc.conv.1.weight", f.conv, {k[1], c[0], c[1]}, 1.0f / std::sqrt(static_cast<float>(k[1] * c[0])));
  t("enc.conv.1.bias", v, {c[1]}, 0.1f);
  t("enc.conv.2.weight", f.conv, {k[2], c[1], c[2]}, 1.0f / std::sqrt(static_cast<float>(k[2] * c[1])));
  t("enc.conv.2.bias", v, {c[2]}, 0.1f);
  t("enc.conv.norm.weight", v, {d}, 0.2f, 1.0f);
  t("enc.conv.norm.bias", v, {d}, 0.1f);
  t("enc.final_norm.weight", v, {d}, 0.2f, 1.0f);
  moonshine_kit::encoder_layers(t, f.enc_layers, d, d, f.enc_ffn, m);
  // This table also serves as the output projection, as the tie_word_embeddings key says, so no
  // separate one is written. It has f.vocab rows even when the token list is longer.
  t("dec.token_embd.weight", m, {d, f.vocab}, 0.5f);
  t("dec.final_norm.weight", v, {d}, 0.2f, 1.0f);
  moonshine_kit::decoder_layers(t, f.dec_layers, d, f.dec_ffn, m);
  return b;
}

}  // namespace testkit
