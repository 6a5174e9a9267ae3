#include "kit/engine/moonshine_streaming_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

std::vector<float> random_values(size_t n, uint32_t& state, float scale, float center) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    v[i] = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

}  // namespace

MoonshineStreamingFixture moonshine_streaming_bench_fixture() {
  MoonshineStreamingFixture f;
  f.positions = 4096;
  f.enc_d_model = f.d_model = 320;
  f.enc_heads = f.dec_heads = 5;
  f.enc_head_dim = 64;
  f.enc_layers = f.dec_layers = 6;
  f.enc_ffn = f.dec_ffn = 1280;
  f.vocab = 32768;
  f.windows.assign(6, {16, 4});
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  return f;
}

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
  b.u32(p + "decoder.head_dim", static_cast<uint32_t>(d / f.dec_heads));
  b.u32(p + "decoder.ffn_dim", static_cast<uint32_t>(f.dec_ffn));
  b.str(p + "decoder.activation", "silu");
  b.u32(p + "decoder.vocab_size", static_cast<uint32_t>(f.vocab));
  b.u32(p + "decoder.max_position_embeddings", static_cast<uint32_t>(f.positions));
  b.boolean(p + "decoder.tie_word_embeddings", false);
  b.u32(p + "bos_token_id", kMoonshineBos);
  b.u32(p + "eos_token_id", kMoonshineEos);
  b.u32(p + "pad_token_id", kMoonshinePad);
  b.u32(p + "decoder_start_token_id", kMoonshineStart);
  b.f32(p + "partial_rotary_factor", f.partial_rotary);
  b.f32(p + "rope_theta", f.rope_theta);
  b.boolean(p + "attention_bias", false);
  if (f.pad_multiple > 0) b.u32(p + "pad_head_dim_to_multiple_of", static_cast<uint32_t>(f.pad_multiple));
  b.f32(p + "cmvn_eps", f.cmvn_eps);
  b.u32(p + "encoder_hidden_size", static_cast<uint32_t>(de));
  if (f.adapter_proj) b.boolean(p + "adapter_has_proj", true);
  b.str("stt.frontend.type", "raw");
  b.u32("stt.frontend.sample_rate", 16000);
  b.boolean("stt.capability.lang_detect", false);
  b.boolean("stt.capability.translate", false);
  b.boolean("stt.capability.timestamps", false);
  if (f.streaming_key) b.boolean("stt.capability.streaming", f.streaming);

  copy_tokenizer_keys(gpt2_vocab().get(), b);
  const int n_tokens = std::max(f.vocab, kMoonshineTokens);
  std::vector<std::string> tokens(static_cast<size_t>(n_tokens));
  std::vector<int32_t> types(static_cast<size_t>(n_tokens), 1);
  for (int32_t id = 0; id < n_tokens; ++id) tokens[static_cast<size_t>(id)] = moonshine_fixture_token(id);
  for (int32_t id : {269, 270, 271, kMoonshineStart, kMoonshineEos, kMoonshineBos, kMoonshinePad})
    types[static_cast<size_t>(id)] = 3;
  b.arr_str("tokenizer.ggml.tokens", std::move(tokens));
  b.arr_i32("tokenizer.ggml.token_type", std::move(types));
  b.u32("tokenizer.ggml.eos_token_id", kMoonshineEos);
  b.u32("tokenizer.ggml.bos_token_id", kMoonshineBos);

  uint32_t state = f.seed * 2654435761u + 29u;
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    b.tensor_values(name, type, std::move(ne), random_values(n, state, scale, center));
  };
  const ggml_type m = f.matrix;
  const ggml_type v = GGML_TYPE_F32;
  const float ws = 1.0f / std::sqrt(static_cast<float>(de));
  t("enc.embedder.comp.log_k", v, {1}, 0.2f, 0.3f);
  t("enc.embedder.linear.weight", m, {f.frame_len, de}, 1.0f / std::sqrt(static_cast<float>(f.frame_len)));
  t("enc.embedder.conv1.weight", f.conv, {5, de, 2 * de}, 1.0f / std::sqrt(5.0f * de));
  t("enc.embedder.conv1.bias", v, {2 * de}, 0.1f);
  t("enc.embedder.conv2.weight", f.conv, {5, 2 * de, de}, 1.0f / std::sqrt(10.0f * de));
  t("enc.embedder.conv2.bias", v, {de}, 0.1f);
  t("enc.final_norm.weight", v, {de}, 0.2f, 1.0f);
  char name[128];
  auto blk = [&](const char* pattern, int i, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    std::snprintf(name, sizeof name, pattern, i);
    t(name, type, std::move(ne), scale, center);
  };
  for (int i = 0; i < f.enc_layers; ++i) {
    blk("enc.blocks.%d.norm_attn.weight", i, v, {de}, 0.2f, 1.0f);
    blk("enc.blocks.%d.attn.q.weight", i, m, {de, a}, 2 * ws);
    blk("enc.blocks.%d.attn.k.weight", i, m, {de, a}, 2 * ws);
    blk("enc.blocks.%d.attn.v.weight", i, m, {de, a}, ws);
    blk("enc.blocks.%d.attn.out.weight", i, m, {a, de}, ws);
    blk("enc.blocks.%d.norm_ffn.weight", i, v, {de}, 0.2f, 1.0f);
    blk("enc.blocks.%d.ffn.fc1.weight", i, m, {de, f.enc_ffn}, ws);
    blk("enc.blocks.%d.ffn.fc1.bias", i, v, {f.enc_ffn}, 0.1f);
    blk("enc.blocks.%d.ffn.fc2.weight", i, m, {f.enc_ffn, de}, 1.0f / std::sqrt(static_cast<float>(f.enc_ffn)));
    blk("enc.blocks.%d.ffn.fc2.bias", i, v, {de}, 0.1f);
  }
  t("adapter.pos_emb.weight", m, {de, f.positions}, 0.3f);
  if (f.adapter_proj) t("adapter.proj.weight", m, {de, d}, ws);
  const float wd = 1.0f / std::sqrt(static_cast<float>(d));
  t("dec.token_embd.weight", m, {d, f.vocab}, 0.5f);
  t("dec.final_norm.weight", v, {d}, 0.2f, 1.0f);
  t("dec.lm_head.weight", m, {d, f.vocab}, 0.5f);
  const int64_t F = f.dec_ffn;
  for (int i = 0; i < f.dec_layers; ++i) {
    blk("dec.blocks.%d.norm_self.weight", i, v, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.self_attn.q.weight", i, m, {d, d}, 2 * wd);
    blk("dec.blocks.%d.self_attn.k.weight", i, m, {d, d}, 2 * wd);
    blk("dec.blocks.%d.self_attn.v.weight", i, m, {d, d}, wd);
    blk("dec.blocks.%d.self_attn.out.weight", i, m, {d, d}, wd);
    blk("dec.blocks.%d.norm_cross.weight", i, v, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.cross_attn.q.weight", i, m, {d, d}, 2 * wd);
    blk("dec.blocks.%d.cross_attn.k.weight", i, m, {d, d}, 2 * wd);
    blk("dec.blocks.%d.cross_attn.v.weight", i, m, {d, d}, wd);
    blk("dec.blocks.%d.cross_attn.out.weight", i, m, {d, d}, wd);
    blk("dec.blocks.%d.norm_ffn.weight", i, v, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.ffn.fc1.weight", i, m, {d, 2 * F}, wd);
    blk("dec.blocks.%d.ffn.fc1.bias", i, v, {2 * F}, 0.1f);
    blk("dec.blocks.%d.ffn.fc2.weight", i, m, {F, d}, 1.0f / std::sqrt(static_cast<float>(F)));
    blk("dec.blocks.%d.ffn.fc2.bias", i, v, {d}, 0.1f);
  }
  return b;
}

}  // namespace testkit
