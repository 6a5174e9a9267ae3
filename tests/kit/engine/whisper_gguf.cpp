/*
 * Builds a complete small Whisper model in memory: metadata keys first, then the tokenizer tables,
 * then the tensors. The values come from one pseudo-random stream seeded by the fixture, so the
 * same fixture gives the same file, while adding, removing or reordering a random tensor changes
 * the values of those after it. Token texts are made by a function of the id, which lets tests
 * name a token without reading the file.
 */
#include "kit/engine/whisper_gguf.hpp"

#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>
#include <cstdio>

namespace testkit {
namespace {

// The order fixes the ids: entry k belongs to token kWhisperFirstLanguage + k, so "de" is 50261.
// whisper_fixture_token tests for k < 5 and must follow a change in length.
const char* const kCodes[] = {"en", "zh", "de", "es", "ru"};

// Uniform values in [-scale, scale) around `center`.
std::vector<float> random_values(size_t n, uint32_t& state, float scale, float center = 0.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) {
    // A 32-bit xorshift step. A state of zero would stay zero for good, so the seed must not
    // produce it; the state is a reference so that the next tensor continues the stream.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The remainder runs from 0 to 19999 and maps to -1 up to 0.9999: 15000 gives 0.5, hence
    // center + scale / 2.
    v[i] = center + scale * (static_cast<float>(state % 20000u) / 10000.0f - 1.0f);
  }
  return v;
}

}  // namespace

std::vector<std::string> whisper_fixture_languages() { return {std::begin(kCodes), std::end(kCodes)}; }

// The tests run in ascending id order, and each relies on the earlier ones having returned. Ids
// below 256 stand for the byte of the same value, 256 is the single merged token, and the rest up
// to kWhisperEot are unique filler texts.
std::string whisper_fixture_token(int32_t id) {
  if (id < 256) return byte_level(std::string(1, static_cast<char>(id)));
  if (id == 256) return byte_level(" t");
  if (id < kWhisperEot) return "[w" + std::to_string(id) + "]";
  if (id == kWhisperEot) return "<|endoftext|>";
  if (id == kWhisperSot) return "<|startoftranscript|>";
  if (id < kWhisperTranslate) {
    // k runs from 0 to 98. The first five give real codes and the others a numbered placeholder,
    // so 50264 becomes <|x05|>.
    const int k = id - kWhisperFirstLanguage;
    if (k < 5) return std::string("<|") + kCodes[k] + "|>";
    char buf[16];
    std::snprintf(buf, sizeof buf, "<|x%02d|>", k);
    return buf;
  }
  switch (id) {
    case kWhisperTranslate: return "<|translate|>";
    case kWhisperTranscribe: return "<|transcribe|>";
    case kWhisperStartOfLm: return "<|startoflm|>";
    case kWhisperPrevSot: return "<|startofprev|>";
    case kWhisperNoSpeech: return "<|nospeech|>";
    case kWhisperNoTimestamps: return "<|notimestamps|>";
    default: break;
  }
  char buf[32];
  // Timestamps advance by 0.02 seconds per id: 50364 is <|0.00|> and the last id, 51864, is
  // <|30.00|>.
  std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - kWhisperFirstTimestamp) * 0.02);
  return buf;
}

GgufBuilder whisper_gguf(const WhisperFixture& f) {
  GgufBuilder b;
  const int d = f.d_model;
  // The encoder positions are half the mel frames, because the second convolution has stride 2:
  // 200 frames give 100, 3000 give 1500.
  const int src = f.short_window ? 100 : 1500;
  b.str("general.architecture", "whisper");
  b.u32("stt.whisper.encoder.n_layers", static_cast<uint32_t>(f.enc_layers));
  b.u32("stt.whisper.encoder.d_model", static_cast<uint32_t>(d));
  b.u32("stt.whisper.encoder.n_heads", static_cast<uint32_t>(f.n_heads));
  b.u32("stt.whisper.encoder.ffn_dim", static_cast<uint32_t>(f.ffn_dim));
  b.u32("stt.whisper.encoder.num_mel_bins", static_cast<uint32_t>(f.n_mels));
  b.u32("stt.whisper.encoder.max_source_positions", static_cast<uint32_t>(src));
  b.str("stt.whisper.encoder.activation", "gelu");
  b.u32("stt.whisper.decoder.n_layers", static_cast<uint32_t>(f.dec_layers));
  b.u32("stt.whisper.decoder.d_model", static_cast<uint32_t>(d));
  b.u32("stt.whisper.decoder.n_heads", static_cast<uint32_t>(f.n_heads));
  b.u32("stt.whisper.decoder.ffn_dim", static_cast<uint32_t>(f.ffn_dim));
  b.u32("stt.whisper.decoder.max_target_positions", static_cast<uint32_t>(f.max_target_positions));
  b.u32("stt.whisper.decoder.vocab_size", static_cast<uint32_t>(kWhisperVocab));
  b.str("stt.whisper.decoder.activation", "gelu");
  b.boolean("stt.whisper.decoder.tie_word_embeddings", true);
  b.boolean("stt.whisper.decoder.scale_embedding", false);
  b.u32("stt.whisper.decoder_start_token_id", kWhisperSot);
  b.u32("stt.whisper.no_timestamps_token_id", kWhisperNoTimestamps);
  b.u32("stt.whisper.sot_token_id", kWhisperSot);
  b.u32("stt.whisper.transcribe_token_id", kWhisperTranscribe);
  b.u32("stt.whisper.translate_token_id", kWhisperTranslate);
  b.u32("stt.whisper.prev_sot_token_id", kWhisperPrevSot);
  b.arr_i32("stt.whisper.suppress_tokens", {1, 2, 7, 8, 9, 10, 14, 25});
  b.arr_i32("stt.whisper.begin_suppress_tokens", {220, kWhisperEot});
  b.str("stt.frontend.type", "mel");
  b.u32("stt.frontend.num_mels", static_cast<uint32_t>(f.n_mels));
  b.u32("stt.frontend.sample_rate", 16000);
  b.u32("stt.frontend.n_fft", 400);
  b.u32("stt.frontend.win_length", 400);
  b.u32("stt.frontend.hop_length", 160);
  b.str("stt.frontend.window", "hann_periodic");
  b.str("stt.frontend.normalize", "whisper_logmel");
  b.f32("stt.frontend.dither", 0.0f);
  b.f32("stt.frontend.pre_emphasis", 0.0f);
  b.f32("stt.frontend.f_min", 0.0f);
  b.f32("stt.frontend.f_max", 8000.0f);
  b.str("stt.frontend.pad_mode", "reflect");
  b.boolean("stt.frontend.center", true);
  b.str("stt.frontend.mel_norm", "slaney");
  // These three keys and src must change together: 2 seconds at 16000 Hz are 32000 samples, and a
  // hop of 160 makes them 200 frames.
  b.u32("stt.frontend.chunk_length", f.short_window ? 2 : 30);
  b.u32("stt.frontend.n_samples", f.short_window ? 32000 : 480000);
  b.u32("stt.frontend.nb_max_frames", f.short_window ? 200 : 3000);
  b.boolean("stt.capability.lang_detect", f.multilingual);
  b.boolean("stt.capability.translate", f.multilingual);
  b.boolean("stt.capability.timestamps", true);
  // An English-only fixture lists one language, yet its vocabulary below still holds every
  // language token, so ids do not shift.
  b.arr_str("general.languages", f.multilingual ? whisper_fixture_languages() : std::vector<std::string>{"en"});

  std::vector<std::string> tokens(kWhisperVocab);
  std::vector<int32_t> types(kWhisperVocab, 1);
  for (int32_t id = 0; id < kWhisperVocab; ++id) {
    tokens[static_cast<size_t>(id)] = whisper_fixture_token(id);
    // Every id from kWhisperEot up gets type 3, timestamps and language tokens included; the
    // ordinary text tokens keep type 1.
    if (id >= kWhisperEot) types[static_cast<size_t>(id)] = 3;
  }
  b.str("tokenizer.ggml.model", "gpt2");
  b.str("tokenizer.ggml.pre", "whisper");
  b.arr_str("tokenizer.ggml.tokens", std::move(tokens));
  b.arr_i32("tokenizer.ggml.token_type", std::move(types));
  // The only merge joins a space and "t" into the text of token 256. All other text stays split
  // into single bytes.
  b.arr_str("tokenizer.ggml.merges", {byte_level(" ") + " t"});
  b.u32("tokenizer.ggml.eos_token_id", kWhisperEot);

  // Unsigned arithmetic wraps, so any seed is accepted here; the multiplier spreads neighbouring
  // seeds far apart.
  uint32_t state = f.seed * 2654435761u + 99u;
  // Draws as many values as the product of the extents, innermost dimension first, and hands them
  // over with the wanted storage type. It captures state by reference, so the order of calls
  // decides the values.
  auto t = [&](const std::string& name, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    size_t n = 1;
    for (int64_t e : ne) n *= static_cast<size_t>(e);
    b.tensor_values(name, type, std::move(ne), random_values(n, state, scale, center));
  };
  // The stored front-end tables: Slaney filters and the periodic Hann window.
  {
    std::vector<float> window(400);
    // Dividing by 400 and not 399 makes the window periodic: it is 0 at i = 0 and 1 at i = 200,
    // and the closing zero is left out. It takes nothing from the random stream.
    for (int i = 0; i < 400; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / 400.0f);
    b.tensor_values("frontend.window", GGML_TYPE_F32, {400}, window);
    // Center and scale are equal, so the filter values lie in [0, 0.02) and are never negative.
    // The 201 bins are 400 / 2 + 1 for the n_fft above.
    t("frontend.mel_filterbank", GGML_TYPE_F32, {201, f.n_mels}, 0.01f, 0.01f);
  }
  const ggml_type m = f.matrix;
  // Scaling by the inverse root of the input width keeps the size of the output sums about the
  // same for any width: d = 64 gives 0.0625.
  const float ws = 0.5f / std::sqrt(static_cast<float>(d));
  t("enc.conv.0.weight", f.conv, {3, f.n_mels, d}, 0.1f);
  t("enc.conv.0.bias", GGML_TYPE_F32, {d}, 0.1f);
  t("enc.conv.1.weight", f.conv, {3, d, d}, ws);
  t("enc.conv.1.bias", GGML_TYPE_F32, {d}, 0.1f);
  t("enc.pos_emb.weight", GGML_TYPE_F32, {d, src}, 0.5f);
  // Norm weights are centred on 1, in [0.8, 1.2), so normalized values keep roughly their size.
  t("enc.final_norm.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
  t("enc.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
  auto blk = [&](const char* pattern, int i, ggml_type type, std::vector<int64_t> ne, float scale, float center = 0.0f) {
    t(fmt(pattern, i), type, std::move(ne), scale, center);
  };
  // The second feed-forward matrix sums over ffn_dim inputs, so it has a scale of its own.
  const float fs = 0.5f / std::sqrt(static_cast<float>(f.ffn_dim));
  for (int i = 0; i < f.enc_layers; ++i) {
    blk("enc.blocks.%d.norm_attn.weight", i, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    blk("enc.blocks.%d.norm_attn.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    // Queries and keys use twice the scale of values, which makes their dot products four times as
    // large and the attention less even.
    blk("enc.blocks.%d.attn.q.weight", i, m, {d, d}, 2 * ws);
    blk("enc.blocks.%d.attn.q.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    // The key projection has no bias tensor, here as in both decoder attentions; WhisperReference
    // passes an empty bias name for it.
    blk("enc.blocks.%d.attn.k.weight", i, m, {d, d}, 2 * ws);
    blk("enc.blocks.%d.attn.v.weight", i, m, {d, d}, ws);
    blk("enc.blocks.%d.attn.v.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("enc.blocks.%d.attn.out.weight", i, m, {d, d}, ws);
    blk("enc.blocks.%d.attn.out.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("enc.blocks.%d.norm_ffn.weight", i, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    blk("enc.blocks.%d.norm_ffn.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    // ggml stores Q8_0 rows in blocks of 32, so with that type both d and ffn_dim must be
    // multiples of 32.
    blk("enc.blocks.%d.ffn.fc1.weight", i, m, {d, f.ffn_dim}, ws);
    blk("enc.blocks.%d.ffn.fc1.bias", i, GGML_TYPE_F32, {f.ffn_dim}, 0.1f);
    blk("enc.blocks.%d.ffn.fc2.weight", i, m, {f.ffn_dim, d}, fs);
    blk("enc.blocks.%d.ffn.fc2.bias", i, GGML_TYPE_F32, {d}, 0.1f);
  }
  // The table also serves as the output matrix, as the tie_word_embeddings key says, so no
  // separate output tensor is written.
  t("dec.token_embd.weight", m, {d, kWhisperVocab}, 0.5f);
  t("dec.pos_emb.weight", GGML_TYPE_F32, {d, f.max_target_positions}, 0.5f);
  t("dec.final_norm.weight", GGML_TYPE_F32, {d}, 0.2f, 1.0f);
  t("dec.final_norm.bias", GGML_TYPE_F32, {d}, 0.1f);
  for (int i = 0; i < f.dec_layers; ++i) {
    blk("dec.blocks.%d.norm_self.weight", i, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.norm_self.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.self_attn.q.weight", i, m, {d, d}, 2 * ws);
    blk("dec.blocks.%d.self_attn.q.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.self_attn.k.weight", i, m, {d, d}, 2 * ws);
    blk("dec.blocks.%d.self_attn.v.weight", i, m, {d, d}, ws);
    blk("dec.blocks.%d.self_attn.v.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.self_attn.out.weight", i, m, {d, d}, ws);
    blk("dec.blocks.%d.self_attn.out.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    // Decoder blocks have a third norm and a second attention. The cross attention is square as
    // well, because encoder and decoder share the width d.
    blk("dec.blocks.%d.norm_cross.weight", i, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.norm_cross.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.cross_attn.q.weight", i, m, {d, d}, 2 * ws);
    blk("dec.blocks.%d.cross_attn.q.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.cross_attn.k.weight", i, m, {d, d}, 2 * ws);
    blk("dec.blocks.%d.cross_attn.v.weight", i, m, {d, d}, ws);
    blk("dec.blocks.%d.cross_attn.v.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.cross_attn.out.weight", i, m, {d, d}, ws);
    blk("dec.blocks.%d.cross_attn.out.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.norm_ffn.weight", i, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
    blk("dec.blocks.%d.norm_ffn.bias", i, GGML_TYPE_F32, {d}, 0.1f);
    blk("dec.blocks.%d.ffn.fc1.weight", i, m, {d, f.ffn_dim}, ws);
    blk("dec.blocks.%d.ffn.fc1.bias", i, GGML_TYPE_F32, {f.ffn_dim}, 0.1f);
    blk("dec.blocks.%d.ffn.fc2.weight", i, m, {f.ffn_dim, d}, fs);
    blk("dec.blocks.%d.ffn.fc2.bias", i, GGML_TYPE_F32, {d}, 0.1f);
  }
  return b;
}

}  // namespace testkit
