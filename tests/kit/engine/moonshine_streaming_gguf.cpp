/*
 * Builds a streaming-family model file in memory from a fixture: metadata keys first, then the
 * vocabulary, then the tensors. Two presets supply larger sizes, and the shared moonshine_kit
 * helpers write the token keys, vocabulary and layer stacks. All tensors draw from one running
 * random state, so adding, dropping, resizing or moving one changes the values of those after it.
 */
#include "kit/engine/moonshine_streaming_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
MoonshineStreamingFixture moonshine_streaming_bench_fixture() {
  MoonshineStreamingFixture f;
  f.positions = 4096;
  f.enc_d_model = f.d_model = 320;
  f.enc_heads = f.dec_heads = 5;
  f.enc_head_dim = 64;
  f.enc_layers = f.dec_layers = 6;
  f.enc_ffn = f.dec_ffn = 1280;
  f.vocab = 32768;
  // One (left, right) pair per encoder layer, so this count must follow enc_layers.
  f.windows.assign(6, {16, 4});
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  return f;
}

// Heads times head size stays equal to the width, 4 * 16 = 64. The layer counts and windows keep
// their defaults, which already match each other.
MoonshineStreamingFixture moonshine_streaming_script_fixture() {
  MoonshineStreamingFixture f;
  f.enc_d_model = f.d_model = 64;
  f.enc_heads = f.dec_heads = 4;
  f.enc_head_dim = 16;
  f.dec_ffn = 64;
  return f;
}

GgufBuilder moonshine_streaming_gguf(const MoonshineStreamingFixture& f) {
  GgufBuilder b;
  const std::string p = "stt.moonshine_streaming.";
  const int de = f.enc_d_model;
  // The attention width is set by the heads and may differ from the encoder width de.
  const int a = f.enc_heads * f.enc_head_dim;
  const int d = f.d_model;
  b.str("general.architecture", "moonshine_streaming");
  b.u32(p + "encoder.n_layers", static_cast<uint32_t>(f.enc_layers));
  b.u32(p + "encoder.d_model", static_cast<uint32_t>(de));
  b.u32(p + "encoder.n_heads", static_cast<uint32_t>(f.enc_heads));
  b.u32(p + "encoder.n_kv_heads", static_cast<uint32_t>(f.enc_heads));
  b.u32(p + "encoder.head_dim", static_cast<uint32_t>(f.enc_head_dim));
  b.u32(p + "encoder.ffn_dim", static_cast<uint32_t>(f.enc_ffn));
  b.str(p + "encoder.activation", "gelu");
  b.f32(p + "encoder.frame_ms", f.frame_ms);
  b.u32(p + "encoder.frame_len", static_cast<uint32_t>(f.frame_len));
  // The pairs are flattened in layer order, left before right, so the two default layers give 3,
  // 3, 3, 3.
  std::vector<int32_t> w;
  for (const auto& [l, r] : f.windows) {
    w.push_back(l);
    w.push_back(r);
  }
  if (f.windows_as_i32)
    b.arr_i32(p + "encoder.sliding_windows", w);
  else
    b.arr_u32(p + "encoder.sliding_windows", std::vector<uint32_t>(w.begin(), w.end()));
  b.u32(p + "decoder.n_layers", static_cast<uint32_t>(f.dec_layers));
  b.u32(p + "decoder.d_model", static_cast<uint32_t>(d));
  b.u32(p + "decoder.n_heads", static_cast<uint32_t>(f.dec_heads));
  b.u32(p + "decoder.n_kv_heads", static_cast<uint32_t>(f.dec_heads));
  // Derived rather than set, so dec_heads must divide d_model: 320 / 5 = 64.
  b.u32(p + "decoder.head_dim", static_cast<uint32_t>(d / f.dec_heads));
  b.u32(p + "decoder.ffn_dim", static_cast<uint32_t>(f.dec_ffn));
  b.str(p + "decoder.activation", "silu");
  b.u32(p + "decoder.vocab_size", static_cast<uint32_t>(f.vocab));
  b.u32(p + "decoder.max_position_embeddings", static_cast<uint32_t>(f.positions));
  // False because the output head is written below as its own tensor, dec.lm_head.weight.
  b.boolean(p + "decoder.tie_word_embeddings", false);
  moonshine_kit::token_keys(b, p, f.partial_rotary, f.rope_theta, f.pad_multiple);
  b.f32(p + "cmvn_eps", f.cmvn_eps);
  b.u32(p + "encoder_hidden_size", static_cast<uint32_t>(de));
  // The same flag adds adapter.proj.weight below, so key and tensor appear together.
  if (f.adapter_proj) b.boolean(p + "adapter_has_proj", true);
  b.str("stt.frontend.type", "raw");
  b.u32("stt.frontend.sample_rate", 16000);
  b.boolean("stt.capability.lang_detect", false);
  b.boolean("stt.capability.translate", false);
  b.boolean("stt.capability.timestamps", false);
  if (f.streaming_key) b.boolean("stt.capability.streaming", f.streaming);

  moonshine_kit::vocabulary(b, f.vocab);

  // The arithmetic wraps at 32 bits, and the odd multiplier keeps different seeds on different
  // start states.
  moonshine_kit::Tensors t(b, f.seed * 2654435761u + 29u);
  const ggml_type m = f.matrix;
  const ggml_type v = GGML_TYPE_F32;
  const float ws = 1.0f / std::sqrt(static_cast<float>(de));
  t("enc.embedder.comp.log_k", v, {1}, 0.2f, 0.3f);
  // The projection scales shrink with the root of the input count, which keeps sums from growing
  // with width. A conv1 output adds up 5 * de products, a conv2 output 10 * de.
  t("enc.embedder.linear.weight", m, {f.frame_len, de}, 1.0f / std::sqrt(static_cast<float>(f.frame_len)));
  t("enc.embedder.conv1.weight", f.conv, {5, de, 2 * de}, 1.0f / std::sqrt(5.0f * de));
  t("enc.embedder.conv1.bias", v, {2 * de}, 0.1f);
  t("enc.embedder.conv2.weight", f.conv, {5, 2 * de, de}, 1.0f / std::sqrt(10.0f * de));
  t("enc.embedder.conv2.bias", v, {de}, 0.1f);
  // Norm scales are centred on 1, here within [0.8, 1.2), so normalised rows keep roughly unit
  // size.
  t("enc.final_norm.weight", v, {de}, 0.2f, 1.0f);
  moonshine_kit::encoder_layers(t, f.enc_layers, de, a, f.enc_ffn, m);
  t("adapter.pos_emb.weight", m, {de, f.positions}, 0.3f);
  if (f.adapter_proj) t("adapter.proj.weight", m, {de, d}, ws);
  t("dec.token_embd.weight", m, {d, f.vocab}, 0.5f);
  t("dec.final_norm.weight", v, {d}, 0.2f, 1.0f);
  t("dec.lm_head.weight", m, {d, f.vocab}, 0.5f);
  moonshine_kit::decoder_layers(t, f.dec_layers, d, f.dec_ffn, m);
  return b;
}

}  // namespace testkit
