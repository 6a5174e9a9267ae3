// Loading Whisper GGUF files: a valid file, every refusal, languages.
#include "whisper_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace {

using namespace whisper_test;
using testkit::GgufBuilder;
using testkit::WhisperFixture;

// Tests write their files into a folder of their own and load them from there. There is no shared
// log here: a test that checks messages creates its own capture around the load.
class WhisperLoading : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;
};

// The reference point for the refusals below: the unmodified fixture must load, otherwise a
// refusal there would prove nothing about the mutation. It checks what the loader derives from the
// file as well as what it copies.
TEST_F(WhisperLoading, ValidFileFillsTheModel) {
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::whisper_gguf(testkit::small_whisper_fixture()), dir, m), 0);
  WhisperModel* w = as_whisper(m);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->caps.native_sample_rate, 16000);
  EXPECT_EQ(w->caps.max_timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_TRUE(w->caps.supports_language_detect);
  EXPECT_TRUE(w->caps.supports_translate);
  {
    using namespace transcribe;
    // Only the low 12 bits are compared, so features outside this mask can change without
    // affecting the test.
    EXPECT_EQ(w->features & 0xFFF, feature_set({kFeatureInitialPrompt, kFeatureWhisperMark, kFeatureLongForm,
                                                kFeatureFamilyMark, kFeatureVocabulary, kFeatureContextPrompt,
                                                kFeatureTranscriptPrefix}));
  }
  EXPECT_EQ(w->variant, "whisper");
  EXPECT_EQ(w->backend_name, "CPU");
  EXPECT_GT(w->load_us, 0);
  EXPECT_EQ(w->tokenizer()->pre, "gpt2");
  EXPECT_EQ(w->language_names, testkit::whisper_fixture_languages());
  // Fatal, because the loop below indexes five entries. Language tokens are consecutive, so entry
  // i must have the id of the first language plus i.
  ASSERT_EQ(w->language_token_ids.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w->language_token_ids[static_cast<size_t>(i)], testkit::kWhisperFirstLanguage + i);
  EXPECT_EQ(w->caps.n_languages, 5);
  EXPECT_EQ(w->hparams.sot_token_id, testkit::kWhisperSot);
  EXPECT_EQ(w->hparams.suppress_tokens.size(), 8u);
  // The fixture's short window: 32000 samples at a hop of 160 make 200 frames, not the 3000 of a
  // 30 s window.
  EXPECT_EQ(w->hparams.nb_max_frames, 200);
  EXPECT_EQ(w->weights.enc_blocks.size(), 1u);
  EXPECT_EQ(w->weights.dec_blocks.size(), 1u);
  EXPECT_NE(w->weights.dec_blocks[0].ffn_fc2_b, nullptr);
  // Must hold before the optional is dereferenced in the lines below.
  ASSERT_TRUE(w->frontend.has_value());
  EXPECT_EQ(w->frontend->config.n_mels, 80);
  // The loader translates this setting: the file key accepts only "whisper_logmel", while the
  // front end's own configuration calls it "per_utterance".
  EXPECT_EQ(w->frontend->config.normalize, "per_utterance");
  EXPECT_FLOAT_EQ(w->frontend->config.pre_emphasis, 0.0f);
}

TEST_F(WhisperLoading, VariantKeyAndEnglishOnlyCapabilities) {
  WhisperFixture f = testkit::small_whisper_fixture();
  f.multilingual = false;
  GgufBuilder b = testkit::whisper_gguf(f);
  // The variant name is taken from this key, not worked out from the geometry as it is for legacy
  // files.
  b.str("stt.variant", "whisper-tiny.en");
  ModelPtr m;
  ASSERT_EQ(load_file(b, dir, m), 0);
  EXPECT_EQ(m->variant, "whisper-tiny.en");
  EXPECT_FALSE(m->caps.supports_language_detect);
  EXPECT_FALSE(m->caps.supports_translate);
  EXPECT_TRUE(as_whisper(m)->language_token_ids.empty());
  // Without language tokens the model still reports one language, so callers see "en" and an empty
  // id list, not two empty lists.
  EXPECT_EQ(as_whisper(m)->language_names, std::vector<std::string>{"en"});
}

TEST_F(WhisperLoading, QuantisedAndHalfMatricesLoad) {
  // Q8_0 packs 32 values per block, which the fixture's width of 32 just satisfies: one block per
  // row.
  for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    WhisperFixture f = testkit::small_whisper_fixture();
    f.matrix = type;
    // Convolution weights are set apart from the matrices because the loader accepts only F32 and
    // F16 for them; a Q8_0 convolution would be refused.
    f.conv = GGML_TYPE_F16;
    ModelPtr m;
    ASSERT_EQ(load_file(testkit::whisper_gguf(f), dir, m), 0) << ggml_type_name(type);
    // The embedding must keep the type it has in the file, which shows that loading does not
    // expand it to F32.
    EXPECT_EQ(as_whisper(m)->weights.dec_token_embd->type, type);
  }
}

struct Refusal {
  const char* what;
  // Applied to a fresh copy of the valid file, so one row cannot influence the next.
  std::function<void(GgufBuilder&)> mutate;
  // Not owned. Messages built at run time must be kept in a string that outlives the table.
  const char* message;
};

// Built from ggml's own type names, in the order the loader lists them.
std::string type_list_message(const char* tensor, std::initializer_list<ggml_type> allowed, ggml_type got) {
  std::string list;
  for (ggml_type t : allowed) {
    // Puts the comma between names only: F32 and F16 give "{f32,f16}", and F32 alone gives
    // "{f32}".
    if (!list.empty()) list += ",";
    list += ggml_type_name(t);
  }
  return std::string("whisper: tensor \"") + tensor + "\" type mismatch: expected one of {" + list + "}, got " +
         ggml_type_name(got);
}

// Each row changes a valid file in one respect and names the message of the check that must catch
// it. The loader reports the first failure it meets, so some rows adjust further keys to get past
// earlier checks. When a check is added or moved in the loader, a row may start to fail with
// another message although the file is still refused.
TEST_F(WhisperLoading, RefusalsGiveStatusFourAndTheirMessage) {
  // These helpers return the actual mutation. It captures by value because it runs after the
  // helper has returned; the captured pointers refer to string literals, which stay valid.
  auto u32 = [](const char* key, uint32_t v) { return [=](GgufBuilder& b) { b.u32(key, v); }; };
  auto str = [](const char* key, const char* v) { return [=](GgufBuilder& b) { b.str(key, v); }; };
  auto boolean = [](const char* key, bool v) { return [=](GgufBuilder& b) { b.boolean(key, v); }; };
  // Kept in named strings because the table stores only their c_str() pointers.
  const std::string type_message = type_list_message("dec.pos_emb.weight", {GGML_TYPE_F32}, GGML_TYPE_F16);
  const std::string conv_message =
      type_list_message("enc.conv.1.weight", {GGML_TYPE_F32, GGML_TYPE_F16}, GGML_TYPE_BF16);
  // Values sit at an edge where possible: 0x80000000 becomes negative when read as a signed 32-bit
  // id, and id 51865 is the first one outside a vocabulary of 51865. For the window, 200 frames
  // need 100 positions, so 99 is one too few, and 48000 samples at a hop of 160 would make 300
  // frames, not 200.
  const std::vector<Refusal> table = {
      {"encoder layers 0", u32("stt.whisper.encoder.n_layers", 0), "whisper: encoder hparams must be positive"},
      {"source positions 0", u32("stt.whisper.encoder.max_source_positions", 0),
       "whisper: encoder hparams must be positive"},
      {"encoder heads", u32("stt.whisper.encoder.n_heads", 3),
       "whisper: encoder d_model (32) not divisible by n_heads (3)"},
      {"vocab 0", u32("stt.whisper.decoder.vocab_size", 0), "whisper: decoder hparams must be positive"},
      {"decoder heads", u32("stt.whisper.decoder.n_heads", 5),
       "whisper: decoder d_model (32) not divisible by n_heads (5)"},
      {"widths differ",
       [](GgufBuilder& b) {
         // A head count that divides 32 also divides 64, so the divisibility check passes and the
         // comparison of the two widths is what fails.
         b.u32("stt.whisper.decoder.d_model", 64);
       },
       "whisper: encoder d_model (32) != decoder d_model (64); cross-attention would mismatch"},
      {"activation", str("stt.whisper.decoder.activation", "relu"),
       "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
      {"untied", boolean("stt.whisper.decoder.tie_word_embeddings", false),
       "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported"},
      {"scaled", boolean("stt.whisper.decoder.scale_embedding", true),
       "whisper: stt.whisper.decoder.scale_embedding=true is not supported"},
      {"start id missing", [](GgufBuilder& b) { b.drop_key("stt.whisper.decoder_start_token_id"); },
       "whisper: required KV \"stt.whisper.decoder_start_token_id\" missing"},
      {"start id negative", u32("stt.whisper.decoder_start_token_id", 0x80000000u),
       "whisper: decoder_start_token_id / no_timestamps_token_id must be set"},
      {"hop 0", u32("stt.frontend.hop_length", 0), "whisper: frontend dimensions must be positive"},
      {"win length", u32("stt.frontend.win_length", 320),
       "whisper: frontend win_length (320) != n_fft (400); only full-length window is supported"},
      {"num mels", u32("stt.frontend.num_mels", 128), "whisper: frontend num_mels (128) != encoder num_mel_bins (80)"},
      {"type", str("stt.frontend.type", "fbank"), "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
      {"window", str("stt.frontend.window", "hann_symmetric"),
       "whisper: unsupported frontend window \"hann_symmetric\" (only \"hann\"/\"hann_periodic\" is supported)"},
      {"normalize", str("stt.frontend.normalize", "per_feature"),
       "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
      {"mel norm", str("stt.frontend.mel_norm", "htk"),
       "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
      {"pad mode", str("stt.frontend.pad_mode", "constant"),
       "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
      {"not centred", boolean("stt.frontend.center", false), "whisper: non-centered STFT is not supported"},
      {"dither", [](GgufBuilder& b) { b.f32("stt.frontend.dither", 0.1f); },
       "whisper: stt.frontend.dither=0.1 is not supported (frontend is deterministic; expected 0.0)"},
      {"dither NaN", [](GgufBuilder& b) { b.f32("stt.frontend.dither", std::numeric_limits<float>::quiet_NaN()); },
       "is not supported (frontend is deterministic; expected 0.0)"},
      {"vocab as INT32", [](GgufBuilder& b) { b.i32("stt.whisper.decoder.vocab_size", 51865); },
       "stt.whisper.decoder.vocab_size"},
      {"probe of another type", [](GgufBuilder& b) { b.i32("stt.whisper.sot_token_id", 50258); },
       "whisper: KV stt.whisper.sot_token_id has wrong type"},
      {"suppress as UINT32", [](GgufBuilder& b) { b.arr_u32("stt.whisper.suppress_tokens", {1, 2}); },
       "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
      {"no filterbank", [](GgufBuilder& b) { b.drop_tensor("frontend.mel_filterbank").gap(32); },
       "whisper: missing tensor \"frontend.mel_filterbank\""},
      {"missing tensor", [](GgufBuilder& b) { b.drop_tensor("dec.blocks.0.cross_attn.v.bias").gap(32); },
       "whisper: missing tensor \"dec.blocks.0.cross_attn.v.bias\""},
      {"wrong type", [](GgufBuilder& b) { b.set_type("dec.pos_emb.weight", GGML_TYPE_F16); }, type_message.c_str()},
      {"wrong type of a convolution", [](GgufBuilder& b) { b.set_type("enc.conv.1.weight", GGML_TYPE_BF16); },
       conv_message.c_str()},
      {"wrong extent", [](GgufBuilder& b) { b.set_extent("enc.blocks.0.ffn.fc1.weight", 1, 64); },
       "whisper: tensor \"enc.blocks.0.ffn.fc1.weight\" shape mismatch: expected ne[1]=32, got 64"},
      {"third dimension", [](GgufBuilder& b) { b.add_dim("enc.conv.0.bias", 2); },
       "whisper: tensor \"enc.conv.0.bias\" has unexpected non-1 ne[1]=2 (rank too high)"},
      {"start id outside", u32("stt.whisper.decoder_start_token_id", 51865),
       "whisper: decoder_start_token_id 51865 is outside the vocabulary (51865)"},
      {"no timestamps outside", u32("stt.whisper.no_timestamps_token_id", 60000),
       "whisper: no_timestamps_token_id 60000 is outside the vocabulary (51865)"},
      {"translate outside", u32("stt.whisper.translate_token_id", 70000),
       "whisper: translate_token_id 70000 is outside the vocabulary (51865)"},
      {"language token outside",
       [](GgufBuilder& b) {
         // With 50260 ids the last valid one is 50259, the token of the first language; the
         // second, <|zh|> at 50260, is the first outside. The special ids above that limit are
         // moved or dropped and the embedding is resized, so that no earlier check refuses the
         // file.
         b.u32("stt.whisper.decoder.vocab_size", 50260).u32("stt.whisper.no_timestamps_token_id", 50259);
         b.drop_key("stt.whisper.transcribe_token_id").drop_key("stt.whisper.translate_token_id");
         b.drop_key("stt.whisper.prev_sot_token_id").set_extent("dec.token_embd.weight", 1, 50260);
       },
       "whisper: <|zh|> 50260 is outside the vocabulary (50260)"},
      {"huge layer count", u32("stt.whisper.decoder.n_layers", 1u << 30),
       "whisper: 1 encoder and 1073741824 decoder layers need more tensors than the file holds"},
      {"more layers than tensors", u32("stt.whisper.encoder.n_layers", 2),
       "whisper: 2 encoder and 1 decoder layers need more tensors than the file holds (52)"},
      {"odd window", u32("stt.frontend.nb_max_frames", 201), "whisper: window geometry does not fit"},
      {"window beyond positions", u32("stt.whisper.encoder.max_source_positions", 99),
       "whisper: window geometry does not fit (n_samples 32000, hop 160, nb_max_frames 200, max_source_positions 99)"},
      {"samples against hop", u32("stt.frontend.n_samples", 48000), "whisper: window geometry does not fit"},
  };
  // Generated once, since building the weights for every row would repeat the same work.
  const GgufBuilder base = testkit::whisper_gguf(testkit::small_whisper_fixture());
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    GgufBuilder b = base;
    r.mutate(b);
    // Created inside the loop, so the message must come from this row's load and not from an
    // earlier one.
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
    // A refused file must not leave a partly filled model with the caller.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << log.dump();
  }
}

// The accepting side of two refusals above: both names of the periodic window are allowed, and a
// dither key is fine as long as its value is exactly 0.
TEST_F(WhisperLoading, WindowNamesAndZeroDitherLoad) {
  for (const char* window : {"hann", "hann_periodic"}) {
    GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
    b.str("stt.frontend.window", window);
    b.f32("stt.frontend.dither", 0.0f);
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), 0) << window;
  }
}

TEST_F(WhisperLoading, LanguageTable) {
  // A code without its token fails only while the model detects languages.
  {
    GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
    // The fixture's vocabulary has a token for "en" but none for "xx", so looking up the second
    // code must fail.
    b.arr_str("general.languages", {"en", "xx"});
    testkit::LogCapture log;
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"));
  }
  {
    GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
    b.arr_str("general.languages", {"en", "xx"});
    // With detection off no language token is needed. The names are kept as listed and the id
    // vector stays empty, so the two are parallel only while detection is on.
    b.boolean("stt.capability.lang_detect", false);
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0);
    EXPECT_EQ(as_whisper(m)->language_names, (std::vector<std::string>{"en", "xx"}));
    EXPECT_TRUE(as_whisper(m)->language_token_ids.empty());
  }
  // Empty entries are skipped in both vectors.
  {
    GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
    // Ids are looked up by code, not by position in the list: "de" comes first here but keeps its
    // offset of 2 from the first language token, and "ru" its offset of 4. The empty strings must
    // not leave gaps in either vector.
    b.arr_str("general.languages", {"", "de", "", "ru"});
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0);
    EXPECT_EQ(as_whisper(m)->language_names, (std::vector<std::string>{"de", "ru"}));
    EXPECT_EQ(as_whisper(m)->language_token_ids,
              (std::vector<int32_t>{testkit::kWhisperFirstLanguage + 2, testkit::kWhisperFirstLanguage + 4}));
  }
  // Without the start-of-transcript key the decoder start id serves.
  {
    GgufBuilder b = testkit::whisper_gguf(testkit::small_whisper_fixture());
    b.drop_key("stt.whisper.sot_token_id");
    // An id inside the vocabulary but different from the usual start token, so the check below can
    // tell the fallback from a built-in default.
    b.u32("stt.whisper.decoder_start_token_id", 50300);
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0);
    EXPECT_EQ(as_whisper(m)->hparams.sot_token_id, 50300);
  }
}

}  // namespace
