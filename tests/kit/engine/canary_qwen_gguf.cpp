/*
 * Builds a complete Canary-Qwen model in a GgufBuilder, metadata first and then tensors, so tests
 * and benchmarks need no real weights. One fixture drives both halves, and the shapes of the
 * tensors come from the same fields as the keys that declare them. The vocabulary options are
 * derived in one helper, which feeds the tokenizer keys as well as the declared size and the
 * embedding. Tensor values depend only on the fixture's seed and the order of the writes.
 */
#include "kit/engine/canary_qwen_gguf.hpp"

#include <algorithm>
#include <cmath>

namespace testkit {

CanaryQwenFixture canary_qwen_bench_fixture() {
  // Fields not set here keep the fixture's defaults, such as 128 mels and encoder biases. The
  // decoder sizes must keep dec_heads * head_dim equal to hidden (16 * 128 = 2048), because the
  // query and output matrices are written as {h, h}.
  CanaryQwenFixture f;
  f.encoder.layers = 32;
  f.encoder.kernel_type = GGML_TYPE_F16;
  f.encoder.d_model = 1024;
  f.encoder.heads = 8;
  f.encoder.d_ff = 4096;
  f.encoder.kernel = 9;
  f.encoder.channels = 256;
  f.encoder.matrix = GGML_TYPE_Q8_0;
  f.dec_layers = 28;
  f.hidden = 2048;
  f.dec_heads = 16;
  f.kv_heads = 8;
  f.head_dim = 128;
  f.ffn = 6144;
  f.positions = 4096;
  f.vocab = 150000;
  f.matrix = GGML_TYPE_Q8_0;
  return f;
}

namespace {

ChatVocabOptions vocab_options(const CanaryQwenFixture& f) {
  ChatVocabOptions vo;
  // Fillers carry their index, so each is distinct. A vocab of 0, or one not above kChatTokens,
  // adds none.
  for (int i = kChatTokens; i < f.vocab; ++i) vo.extra.push_back("<filler:" + std::to_string(i) + ">");
  vo.leave_out = f.leave_out;
  vo.merges = f.merges;
  return vo;
}

}  // namespace

int canary_qwen_vocab(const CanaryQwenFixture& f) {
  return static_cast<int>(chat_vocab_pieces(vocab_options(f)).size());
}

GgufBuilder canary_qwen_gguf(const CanaryQwenFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "canary_qwen");
  if (f.variant) b.str("stt.variant", *f.variant);
  GgufPtr tok = chat_vocab(vocab_options(f));
  copy_tokenizer_keys(tok.get(), b);
  // V sizes both the vocab_size key and the embedding, so pieces that are left out or padded
  // change both together.
  const int V = canary_qwen_vocab(f);
  const FastConformerFixture& e = f.encoder;
  const std::string ek = "stt.canary_qwen.encoder.";
  b.u32(ek + "n_layers", e.layers);
  b.u32(ek + "d_model", e.d_model);
  b.u32(ek + "n_heads", e.heads);
  b.u32(ek + "d_ff", e.d_ff);
  b.u32(ek + "conv_kernel", e.kernel);
  b.u32(ek + "subsampling_factor", 8);
  b.u32(ek + "subsampling_channels", e.channels);
  b.u32(ek + "pos_emb_max_len", f.pos_emb_max_len);
  b.u32("stt.canary_qwen.perception.output_dim", f.hidden);
  b.u32("stt.canary_qwen.perception.audio_locator_id", kCanaryQwenLocator);
  const std::string d = "stt.canary_qwen.decoder.";
  b.u32(d + "n_layers", f.dec_layers);
  b.u32(d + "hidden_size", f.hidden);
  b.u32(d + "intermediate_size", f.ffn);
  b.u32(d + "n_heads", f.dec_heads);
  b.u32(d + "n_kv_heads", f.kv_heads);
  b.u32(d + "head_dim", f.head_dim);
  b.u32(d + "max_position_embeddings", f.positions);
  b.u32(d + "vocab_size", V);
  b.f32(d + "rms_norm_eps", f.rms_eps);
  b.f32(d + "rope_theta", f.rope_theta);
  // Tied embeddings: no separate output matrix is written, only dec.token_embd.weight.
  b.boolean(d + "tie_word_embeddings", true);
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.num_mels", e.mels);
  b.u32("stt.frontend.n_fft", 512);
  b.u32("stt.frontend.win_length", 400);
  b.u32("stt.frontend.hop_length", 160);
  b.f32("stt.frontend.pre_emphasis", 0.97f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.pad_mode", "constant");
  b.str("stt.frontend.normalize", "per_feature");

  write_fastconformer(b, e, "enc.");
  // Each tensor takes the next seed, so inserting or reordering a write changes the values of the
  // tensors after it.
  uint32_t seed = f.seed * 7919u;
  // Quantized requests fall back to F32 per tensor, judged by row length ne[0]. With matrix Q8_0
  // and the default sizes, attn.q (row 16) becomes F32 while ffn.down (row 32) stays Q8_0.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    // Q8_0 rows hold whole blocks only.
    if (type == GGML_TYPE_Q8_0 && ne[0] % 32 != 0) type = GGML_TYPE_F32;
    b.tensor_values(name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  // Key and value width is counted in KV heads: 1 * 8 = 8 by default, 8 * 128 = 1024 at benchmark
  // scale.
  const int64_t h = f.hidden, I = f.ffn, hd = f.head_dim, kv = int64_t{f.kv_heads} * f.head_dim;
  const ggml_type m = f.matrix, v = GGML_TYPE_F32;
  t("enc.proj.weight", m, {e.d_model, h}, 1.0f / std::sqrt(static_cast<float>(e.d_model)));
  t("enc.proj.bias", v, {h}, 0.1f);
  t("dec.token_embd.weight", m, {h, V}, 0.5f);
  // Scales follow the input width, 1/sqrt(in): 0.25 for hidden 16. ffn.down reads ffn values, so
  // it uses fs.
  const float ws = 1.0f / std::sqrt(static_cast<float>(h)), fs = 1.0f / std::sqrt(static_cast<float>(I));
  for (int i = 0; i < f.dec_layers; ++i) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    t(p + "norm_attn.weight", v, {h}, 0.2f, 1.0f);
    t(p + "norm_ffn.weight", v, {h}, 0.2f, 1.0f);
    t(p + "attn.q.weight", m, {h, h}, ws);
    t(p + "attn.k.weight", m, {h, kv}, ws);
    t(p + "attn.v.weight", m, {h, kv}, ws);
    t(p + "attn.o.weight", m, {h, h}, ws);
    t(p + "attn.q_norm.weight", v, {hd}, 0.2f, 1.0f);
    t(p + "attn.k_norm.weight", v, {hd}, 0.2f, 1.0f);
    t(p + "ffn.gate.weight", m, {h, I}, ws);
    if (f.gate_up_apart) b.gap(64);
    t(p + "ffn.up.weight", m, {h, I}, ws);
    t(p + "ffn.down.weight", m, {I, h}, fs);
  }
  t("dec.output_norm.weight", v, {h}, 0.2f, 1.0f);
  return b;
}

}  // namespace testkit
