/*
 * Assembles a Cohere ASR model in a GgufBuilder: hyperparameters, front end, a small unigram
 * tokenizer, then the encoder, the projection between encoder and decoder, and the decoder with
 * its head. The token list is built once and sets the length of the token types, the scores, the
 * embedding and the head bias, so these always agree. Tensor values follow from the fixture's seed
 * and the order of the writes.
 */
#include "kit/engine/cohere_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

std::vector<std::string> cohere_tokens(const CohereFixture& f) {
  // A token's id is its index here. The types and the start and bos ids below rely on these
  // positions, so new pieces belong at the end. The bytes E2 96 81 are the SentencePiece word mark
  // "▁" in UTF-8.
  std::vector<std::string> t = {"<unk>",
                                "<|endoftext|>",
                                "\xE2\x96\x81",
                                "<|startofcontext|>",
                                "<|startoftranscript|>",
                                "<|emo:undefined|>",
                                "<|en|>",
                                "<|de|>",
                                "<|pnc|>",
                                "<|noitn|>",
                                "<|notimestamp|>",
                                "<|nodiarize|>",
                                "<|fr|>",
                                "<|it|>",
                                "\xE2\x96\x81hello",
                                "\xE2\x96\x81world"};
  // Fillers start at id 16, so two of them, "▁w0" and "▁w1", get ids 16 and 17.
  for (int i = 0; i < f.fillers; ++i) t.push_back("\xE2\x96\x81w" + std::to_string(i));
  return t;
}

GgufBuilder cohere_gguf(const CohereFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "cohere_asr");
  const FastConformerFixture& e = f.encoder;
  b.u32("stt.cohere.encoder.n_layers", static_cast<uint32_t>(e.layers));
  b.u32("stt.cohere.encoder.d_model", static_cast<uint32_t>(e.d_model));
  b.u32("stt.cohere.encoder.n_heads", static_cast<uint32_t>(e.heads));
  b.u32("stt.cohere.encoder.d_ff", static_cast<uint32_t>(e.d_ff));
  b.u32("stt.cohere.encoder.conv_kernel", static_cast<uint32_t>(e.kernel));
  b.u32("stt.cohere.encoder.subsampling_factor", 8);
  b.u32("stt.cohere.encoder.subsampling_channels", static_cast<uint32_t>(e.channels));
  b.u32("stt.cohere.encoder.pos_emb_max_len", static_cast<uint32_t>(f.pos_emb_max_len));
  b.boolean("stt.cohere.encoder.use_bias", e.biases);
  b.u32("stt.cohere.decoder.n_layers", static_cast<uint32_t>(f.dec_layers));
  b.u32("stt.cohere.decoder.hidden_size", static_cast<uint32_t>(f.dec_d));
  b.u32("stt.cohere.decoder.n_heads", static_cast<uint32_t>(f.dec_heads));
  b.u32("stt.cohere.decoder.inner_size", static_cast<uint32_t>(f.dec_inner));
  b.u32("stt.cohere.decoder.max_seq_len", static_cast<uint32_t>(f.max_seq_len));
  b.str("stt.cohere.decoder.activation", f.activation);
  // Id 4 is "<|startoftranscript|>" in cohere_tokens; the bos key below uses the same id.
  b.u32("stt.cohere.decoder_start_token_id", 4);
  b.boolean("stt.cohere.head.log_softmax", true);
  b.boolean("stt.cohere.head.tied_weights", true);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(e.mels));
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", 512);
  b.u32("stt.frontend.win_length", 400);
  b.u32("stt.frontend.hop_length", 160);
  b.str("stt.frontend.window", "hann");
  b.str("stt.frontend.normalize", "per_feature");
  b.f32("stt.frontend.dither", 1e-5f);
  b.f32("stt.frontend.pre_emphasis", 0.97f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.pad_mode", "constant");
  // Only two languages are declared, although the vocabulary also has "<|fr|>" and "<|it|>"
  // tokens.
  if (f.languages) b.arr_str("general.languages", {"en", "de"});

  const std::vector<std::string> tokens = cohere_tokens(f);
  // GGUF token types: 1 is normal, 2 unknown, 3 control. Ids 1 to 13 become control tokens in one
  // sweep, then id 2, the bare word mark, is set back to normal because it is text. That reset
  // must follow the loop.
  std::vector<int32_t> types(tokens.size(), 1);
  types[0] = 2;
  for (size_t i = 1; i < 14; ++i) types[i] = 3;
  types[2] = 1;
  std::vector<float> scores(tokens.size());
  // Scores fall with the id (id 14 gets -14), so no two pieces tie and segmentation has a clear
  // preference.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", tokens);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", 0);
  b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kCohereEos));
  b.u32("tokenizer.ggml.bos_token_id", 4);

  write_fastconformer(b, e, "enc.");
  // The seed advances with each tensor, so a write added in the middle changes the values of those
  // after it.
  uint32_t seed = f.seed * 7919u;
  // The type is used as given, with no fallback: a block-quantized dec_matrix or embedding needs
  // row lengths that are multiples of its block size.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    b.tensor_values(name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  const int64_t D = f.dec_d, F = f.dec_inner, P = f.max_seq_len, V = static_cast<int64_t>(tokens.size());
  const ggml_type m = f.dec_matrix, v = GGML_TYPE_F32;
  const float ws = 1.0f / std::sqrt(static_cast<float>(D)), fs = 1.0f / std::sqrt(static_cast<float>(F));
  // The projection stays F32 whatever dec_matrix says, so changing that type affects only the
  // matrices of the decoder blocks.
  t("enc_dec_proj.weight", GGML_TYPE_F32, {e.d_model, D}, 1.0f / std::sqrt(static_cast<float>(e.d_model)));
  t("enc_dec_proj.bias", v, {D}, 0.1f);
  // Also the output matrix: the head is declared tied, and only head.bias is written for it.
  t("dec.embed.token.weight", f.embedding, {D, V}, 1.0f);
  t("dec.embed.pos_enc", v, {D, P}, 0.5f);
  t("dec.embed.norm.weight", v, {D}, 0.2f, 1.0f);
  t("dec.embed.norm.bias", v, {D}, 0.1f);
  // One buffer serves all block tensors. That works because t takes a std::string, so the name is
  // copied out of the buffer before the next call overwrites it.
  char name[96];
  for (int l = 0; l < f.dec_layers; ++l) {
    auto lt = [&](const char* suffix, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
      std::snprintf(name, sizeof name, "dec.blocks.%d.%s", l, suffix);
      t(name, type, std::move(ne), scale, center);
    };
    lt("norm_self.weight", v, {D}, 0.2f, 1.0f);
    lt("norm_self.bias", v, {D}, 0.1f);
    // Writes 16 tensors per block: two attentions, four projections each, a weight and a bias for
    // each. Unlike the encoder-to-decoder projection, these are all square in D, since the
    // cross-attention reads encoder output already projected to D.
    for (const char* a : {"self_attn", "cross_attn"})
      for (const char* p : {"q", "k", "v", "out"}) {
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid during the call.
        lt((std::string(a) + "." + p + ".weight").c_str(), m, {D, D}, ws);
        lt((std::string(a) + "." + p + ".bias").c_str(), v, {D}, 0.1f);
      }
    lt("norm_cross.weight", v, {D}, 0.2f, 1.0f);
    lt("norm_cross.bias", v, {D}, 0.1f);
    lt("norm_ff.weight", v, {D}, 0.2f, 1.0f);
    lt("norm_ff.bias", v, {D}, 0.1f);
    lt("ff.dense_in.weight", m, {D, F}, ws);
    lt("ff.dense_in.bias", v, {F}, 0.1f);
    // This matrix reads F values, so its scale is 1/sqrt(F), where the others use 1/sqrt(D).
    lt("ff.dense_out.weight", m, {F, D}, fs);
    lt("ff.dense_out.bias", v, {D}, 0.1f);
  }
  t("dec.final_norm.weight", v, {D}, 0.2f, 1.0f);
  t("dec.final_norm.bias", v, {D}, 0.1f);
  // One bias per token, so its length is V rather than D.
  t("head.bias", v, {V}, 0.1f);
  return b;
}

}  // namespace testkit
