/*
 * Builds a small Canary model in memory: metadata, a scripted vocabulary, and encoder and decoder
 * tensors with generated values. canary_tokens fixes the order of the token list, and canary_gguf
 * derives the vocabulary size, language tables, token types and matrix shapes from that list, so
 * they agree. The metadata also has to match the tensors written after it, as both take their
 * sizes from the same fixture.
 */
#include "kit/engine/canary_gguf.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {

namespace {

// The index here is the token id, because canary_tokens puts this list first: "<pad>" is 4 and
// "<|en|>" is 13. The kCanary constants must follow the same order.
const char* const kSpecials[] = {"<unk>",          "<|endoftext|>", "<|startoftranscript|>", "<|startofcontext|>",
                                 "<pad>",          "<|pnc|>",       "<|nopnc|>",             "<|noitn|>",
                                 "<|notimestamp|>", "<|nodiarize|>", "<|transcribe|>",        "<|translate|>",
                                 "<|emo:undefined|>", "<|en|>",     "<|de|>",                "<|ru|>"};

// One range: the word boundary, the two scripted words, the merge chains
// that spell them, their letters, then the fillers.
std::vector<std::string> range_pieces(int fillers) {
  const std::string b = "\xE2\x96\x81";
  // Each scripted word has all its prefixes as pieces, so a tokenizer that merges pairs can reach
  // it one letter at a time. These are 19 pieces; with 5 fillers a range has 24.
  std::vector<std::string> p = {b,           b + "hello", b + "world", b + "h", b + "he", b + "hel", b + "hell",
                                b + "w",     b + "wo",    b + "wor",   b + "worl", "h",   "e",       "l",
                                "o",         "w",         "r",         "d",        "H"};
  for (int i = 0; i < fillers; ++i) p.push_back(b + "f" + std::to_string(i));
  return p;
}

}  // namespace

// Counts the real list, so the size follows any change to the pieces.
int32_t canary_range_size(const CanaryFixture& f) { return static_cast<int32_t>(range_pieces(f.fillers).size()); }

// The order is specials, one or two ranges, then extra languages. With 5 fillers and the prefix
// table the ranges fill ids 16 to 63 and the first extra language gets 64. Both ranges hold the
// same strings, so only the id tells them apart.
std::vector<std::string> canary_tokens(const CanaryFixture& f) {
  std::vector<std::string> t(std::begin(kSpecials), std::end(kSpecials));
  const std::vector<std::string> range = range_pieces(f.fillers);
  const int ranges = f.layout == CanaryLayout::kPrefixTable ? 2 : 1;
  for (int r = 0; r < ranges; ++r) t.insert(t.end(), range.begin(), range.end());
  for (const std::string& code : f.extra_languages) t.push_back("<|" + code + "|>");
  return t;
}

GgufBuilder canary_gguf(const CanaryFixture& f) {
  GgufBuilder b;
  b.str("general.architecture", "canary");
  const FastConformerFixture& e = f.encoder;
  const std::vector<std::string> tokens = canary_tokens(f);
  const int64_t V = static_cast<int64_t>(tokens.size());
  b.u32("stt.canary.encoder.n_layers", static_cast<uint32_t>(e.layers));
  b.u32("stt.canary.encoder.d_model", static_cast<uint32_t>(e.d_model));
  b.u32("stt.canary.encoder.n_heads", static_cast<uint32_t>(e.heads));
  b.u32("stt.canary.encoder.d_ff", static_cast<uint32_t>(e.d_ff));
  b.u32("stt.canary.encoder.conv_kernel", static_cast<uint32_t>(e.kernel));
  b.u32("stt.canary.encoder.subsampling_factor", 8);
  b.u32("stt.canary.encoder.subsampling_channels", static_cast<uint32_t>(e.channels));
  b.u32("stt.canary.encoder.pos_emb_max_len", static_cast<uint32_t>(f.pos_emb_max_len));
  b.boolean("stt.canary.encoder.use_bias", true);
  b.u32("stt.canary.decoder.n_layers", static_cast<uint32_t>(f.dec_layers));
  b.u32("stt.canary.decoder.d_model", static_cast<uint32_t>(f.dec_d));
  b.u32("stt.canary.decoder.n_heads", static_cast<uint32_t>(f.dec_heads));
  b.u32("stt.canary.decoder.d_ff", static_cast<uint32_t>(f.dec_ff));
  b.u32("stt.canary.decoder.max_position", static_cast<uint32_t>(f.max_position));
  b.u32("stt.canary.decoder.vocab_size", static_cast<uint32_t>(V));
  b.str("stt.canary.decoder.activation", f.activation);
  b.boolean("stt.canary.decoder.pre_ln", true);
  b.boolean("stt.canary.decoder.learn_positional_encodings", false);
  b.boolean("stt.canary.decoder.encoder_decoder_proj", f.projection);
  // The layout shows in three places: kCanary alone selects the "canary" prompt format, kSingleSp
  // alone sets single_sp, and kPrefixTable alone adds the language tables below.
  b.str("stt.canary.tokenizer.prompt_format", f.layout == CanaryLayout::kCanary ? "canary" : "canary2");
  b.boolean("stt.canary.tokenizer.single_sp", f.layout == CanaryLayout::kSingleSp);
  if (f.layout == CanaryLayout::kPrefixTable) {
    const int32_t k = canary_range_size(f);
    b.arr_str("stt.canary.tokenizer.lang_codes", {"en", "de"});
    // kCanaryPieces must be the id right after the specials, where canary_tokens starts the first
    // range; the second range follows k ids later.
    b.arr_i32("stt.canary.tokenizer.lang_offsets", {kCanaryPieces, kCanaryPieces + k});
    b.arr_i32("stt.canary.tokenizer.lang_sizes", {k, k});
  }
  // These ids must name the matching entries of kSpecials; the pad id is written as its plain
  // index.
  const std::pair<const char*, int32_t> specials[] = {
      {"startoftranscript", kCanarySot}, {"startofcontext", kCanarySoc}, {"endoftext", kCanaryEos},
      {"pad", 4},                        {"pnc", kCanaryPnc},            {"nopnc", kCanaryNoPnc},
      {"noitn", kCanaryNoItn},           {"notimestamp", kCanaryNoTimestamp}, {"nodiarize", kCanaryNoDiarize},
      {"transcribe", kCanaryTranscribe}, {"translate", kCanaryTranslate}};
  for (const auto& [name, id] : specials)
    b.i32(std::string("stt.canary.special.") + name + "_id", id);
  b.i32("stt.canary.special.lang.en_id", kCanaryEn);
  b.i32("stt.canary.special.lang.de_id", kCanaryDe);
  b.i32("stt.canary.special.lang.ru_id", kCanaryRu);
  std::vector<std::string> languages = f.general_languages;
  for (size_t i = 0; i < f.extra_languages.size(); ++i) {
    // Extra languages are the last tokens, so their ids count back from the end: with V = 66 and
    // two extras they are 64 and 65.
    const int32_t id = static_cast<int32_t>(V - static_cast<int64_t>(f.extra_languages.size() - i));
    b.i32("stt.canary.special.lang." + f.extra_languages[i] + "_id", id);
    languages.push_back(f.extra_languages[i]);
  }
  // An empty list leaves the key out altogether instead of writing an empty array.
  if (!f.pairs.empty()) b.arr_str("stt.translation.pairs", f.pairs);
  if (!languages.empty()) b.arr_str("general.languages", languages);
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(e.mels));
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", 512);
  // At 16000 samples a second the window lasts 25 ms and the hop 10 ms, so after the subsampling
  // by 8 one encoder row covers 80 ms.
  b.u32("stt.frontend.win_length", 400);
  b.u32("stt.frontend.hop_length", 160);
  b.str("stt.frontend.window", "hann");
  b.str("stt.frontend.normalize", "per_feature");
  b.f32("stt.frontend.dither", 1e-5f);
  b.f32("stt.frontend.pre_emphasis", 0.97f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.pad_mode", "constant");

  // Token types follow the GGUF convention: 1 is normal, 2 unknown, 3 control. The extra languages
  // at the end need the control type as much as the specials at the front.
  std::vector<int32_t> types(tokens.size(), 1);
  types[0] = 2;
  for (size_t i = 1; i < std::size(kSpecials); ++i) types[i] = 3;
  for (size_t i = tokens.size() - f.extra_languages.size(); i < tokens.size(); ++i) types[i] = 3;
  std::vector<float> scores(tokens.size());
  // Scores fall with the id, so within a range a whole word outranks its fragments: "hello" at id
  // 17 scores -17, its one-letter prefix at id 19 scores -19.
  for (size_t i = 0; i < scores.size(); ++i) scores[i] = -static_cast<float>(i);
  b.str("tokenizer.ggml.model", "unigram");
  b.arr_str("tokenizer.ggml.tokens", tokens);
  b.arr_i32("tokenizer.ggml.token_type", types);
  b.arr_f32("tokenizer.ggml.scores", scores);
  b.u32("tokenizer.ggml.unknown_token_id", 0);
  b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(kCanaryEos));
  b.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(kCanarySot));

  write_fastconformer(b, e, "enc.");
  // Each tensor takes the next seed, so adding or moving a t() call changes the values of the
  // tensors after it. The factor keeps fixtures apart: seed 1 starts at 7920, seed 2 at 15839.
  uint32_t seed = f.seed * 7919u;
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t x : ne) n *= static_cast<size_t>(x);
    b.tensor_values(name, type, std::move(ne), fastconformer_values(n, ++seed, scale, center));
  };
  // Block-quantised types need rows that fill whole blocks; other rows stay F32.
  auto mat = [&](int64_t ne0) { return ne0 % ggml_blck_size(f.dec_matrix) == 0 ? f.dec_matrix : GGML_TYPE_F32; };
  // In the shapes below the first number is the row length, as ggml orders dimensions: {D, V} is V
  // rows of D values.
  const int64_t D = f.dec_d, F = f.dec_ff, P = f.max_position;
  const ggml_type v = GGML_TYPE_F32;
  // Scaling by one over the square root of the row length keeps the sums of a matrix product from
  // growing with the width: D = 64 gives 0.125.
  const float ws = 1.0f / std::sqrt(static_cast<float>(D)), fs = 1.0f / std::sqrt(static_cast<float>(F));
  // Must agree with the encoder_decoder_proj flag above. Without the projection the
  // cross-attention matrices take encoder rows directly, so e.d_model has to equal dec_d.
  if (f.projection) {
    t("enc.proj.weight", mat(e.d_model), {e.d_model, D}, 1.0f / std::sqrt(static_cast<float>(e.d_model)));
    t("enc.proj.bias", v, {D}, 0.1f);
  }
  // The embedding stays F32 whatever dec_matrix says, while the head at the end is a separate
  // matrix that may be quantised.
  t("dec.embed.token.weight", GGML_TYPE_F32, {D, V}, 1.0f);
  t("dec.embed.pos_enc", v, {D, P}, 0.5f);
  t("dec.embed.norm.weight", v, {D}, 0.2f, 1.0f);
  t("dec.embed.norm.bias", v, {D}, 0.1f);
  char name[96];
  for (int l = 0; l < f.dec_layers; ++l) {
    auto lt = [&](const std::string& suffix, ggml_type type, std::vector<int64_t> ne, float scale,
                  float center = 0.0f) {
      std::snprintf(name, sizeof name, "dec.layer.%d.%s", l, suffix.c_str());
      t(name, type, std::move(ne), scale, center);
    };
    // Norm weights are centred on 1 and their biases on 0, which keeps each norm close to a plain
    // normalisation.
    for (const char* norm : {"norm1", "norm2", "norm3"}) {
      lt(std::string(norm) + ".weight", v, {D}, 0.2f, 1.0f);
      lt(std::string(norm) + ".bias", v, {D}, 0.1f);
    }
    for (const char* a : {"self_attn", "cross_attn"})
      for (const char* p : {"q", "k", "v", "o"}) {
        lt(std::string(a) + "." + p + ".weight", mat(D), {D, D}, ws);
        lt(std::string(a) + "." + p + ".bias", v, {D}, 0.1f);
      }
    // The row length differs between the two matrices, so each is checked on its own: with blocks
    // of 32, D = 48 and F = 64, "up" stays F32 and "down" is quantised.
    lt("ffn.up.weight", mat(D), {D, F}, ws);
    lt("ffn.up.bias", v, {F}, 0.1f);
    lt("ffn.down.weight", mat(F), {F, D}, fs);
    lt("ffn.down.bias", v, {D}, 0.1f);
  }
  t("dec.norm.weight", v, {D}, 0.2f, 1.0f);
  t("dec.norm.bias", v, {D}, 0.1f);
  // One row and one bias per token, so V here must be the vocab_size written above.
  t("dec.head.weight", mat(D), {D, V}, ws);
  t("dec.head.bias", v, {V}, 0.1f);
  return b;
}

}  // namespace testkit
