// MOSS loading: the kit file loads with its keys, capabilities, budget and
// front end; a table of broken files each fails with status 4 and its own
// message; the instruction group, the variant and the session's cache.
#include "moss_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"
#include "registry.hpp"

#include <functional>

namespace {

using namespace moss_test;
using testkit::GgufBuilder;
using testkit::MossFixture;

// GoogleTest builds a new fixture object for each test, so every test gets its own dir_. Files
// loaded within one test share that folder and, unless a name is passed to load_file, the same
// file name as well.
class MossLoading : public ::testing::Test {
 protected:
  // Runs before each test body, so the backends are set up before the first load_file of that
  // test.
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir_;
};

// Wide enough for Q8_0 rows.
MossFixture wide() {
  MossFixture f;
  // ggml stores Q8_0 in blocks of 32 values, so a row length has to be a multiple of 32. The
  // default width is 16, as the expected messages further down show (d_model 16, token table
  // [16,284]), and could not hold such a row.
  f.d_model = 32;
  // Has to equal d_model: the loader refuses a file whose encoder width differs from the decoder's
  // hidden size, as the "encoder width" row of the broken files shows.
  f.hidden = 32;
  f.enc_ffn = 64;
  f.ffn = 64;
  return f;
}

// The baseline for the two tables below: the unedited default file must load, otherwise a failure
// of an edited copy would say nothing about the edit.
TEST_F(MossLoading, KitFileLoads) {
  ModelPtr model;
  // An ASSERT rather than an EXPECT, because the next line dereferences the model and a failed
  // load leaves it null.
  ASSERT_EQ(load_file(testkit::moss_gguf(), dir_, model), 0);
  MossModel& m = *as_moss(model);
  // Compares addresses: the model must point at the family's one descriptor object, not at an
  // equal copy.
  EXPECT_EQ(m.arch, &transcribe::moss::kDescriptor);
  // The default fixture leaves its variant flag off, so this is the name the loader falls back to.
  // The end of the next test shows a name stored in the file taking its place.
  EXPECT_EQ(m.variant, "moss-transcribe-diarize");
  EXPECT_EQ(m.caps.native_sample_rate, 16000);
  EXPECT_EQ(m.caps.max_timestamp_kind, 2);
  using namespace transcribe;
  // Masks the comparison to these three features, so other bits set in m.features do not affect
  // the test.
  const uint64_t known = feature_set({kFeatureFamilyMark, kFeatureDiarization, kFeatureVocabulary});
  EXPECT_EQ(m.features & known, feature_set({kFeatureFamilyMark, kFeatureDiarization}));  // no instruction: no vocabulary
  EXPECT_EQ(m.hparams.eos_token_id, testkit::kChatEos);
  EXPECT_EQ(m.hparams.tokenizer_vocab, testkit::kMossVocab);
  // One window of 1280 samples at a hop of 160 is 8 mel frames. Two halvings leave 2 audio tokens,
  // which at 40 ms each cover the same 80 ms as 1280 samples at 16 kHz.
  EXPECT_EQ(m.hparams.n_samples, 1280);
  EXPECT_EQ(m.hparams.digit_tokens.size(), 10u);
  EXPECT_TRUE(m.mel_frontend.has_value());
  // 1280 / 160 = 8. The window geometry messages in the broken files count frames the same way:
  // 1440 samples give 9, 1600 give 10 and 960 give 6.
  EXPECT_EQ(m.mel_frontend->frame_count(1280), 8);
  EXPECT_EQ(m.budget.present, 1);
  EXPECT_EQ(m.budget.context_length, 1024);
  EXPECT_EQ(m.budget.prompt_reserve, 3 + 6);
  EXPECT_EQ(m.budget.output_reserve, 256);
  EXPECT_DOUBLE_EQ(m.budget.ms_per_audio_token, 40.0);  // 160 x 2 x 2 x 1000 / 16000
  // The product counts values, not bytes, so it does not depend on the type a session later picks
  // for its cache. Here it is 32 per token.
  EXPECT_EQ(m.budget.kv_values_per_token, 8 * 1 * 2 * 2);
  // Holds for every decoder layer, so a loader that fills in just the first one fails here.
  for (const auto& l : m.weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
  EXPECT_TRUE(m.chat_template.empty());
}

// Each row is a departure the loader has to tolerate. A damaged instruction is not an error: the
// file still loads and merely loses the vocabulary feature, which is what the last column checks.
TEST_F(MossLoading, VariantsOfTheFileThatLoad) {
  const struct {
    const char* name;
    MossFixture fixture;
    // May be null, which means the fixture is loaded as built; the loop tests for that before
    // calling it.
    std::function<void(GgufBuilder&)> mutate;
    // True for the intact instruction alone. Rows whose head, tail or suffix no longer fit expect
    // false, as do the rows without any instruction.
    bool vocabulary;  // bit 7
  } rows[] = {
      {"instruction", [] { MossFixture f; f.instruction = true; return f; }(), nullptr, true},
      {"head without tail", [] { MossFixture f; f.instruction = true; return f; }(),
       [](GgufBuilder& b) { b.drop_key("stt.moss.prompt_instruction_tail_tokens"); }, false},
      {"head of strings", [] { MossFixture f; f.instruction = true; return f; }(),
       [](GgufBuilder& b) { b.arr_str("stt.moss.prompt_instruction_head_tokens", {"a"}); }, false},
      {"suffix one id off", [] { MossFixture f; f.instruction = true; return f; }(),
       [](GgufBuilder& b) {
         // The lambda rebuilds the row's fixture because moss_suffix derives the ids from it. The
         // instruction flag must be set here too, or the ids would belong to a different prompt
         // than the one in the file.
         MossFixture f;
         f.instruction = true;
         std::vector<int32_t> s = testkit::moss_suffix(f);
         // 268 lies inside the vocabulary of 284, so the range check on prompt ids passes and the
         // only thing wrong is that the suffix no longer matches the instruction text.
         s[1] = 268;
         b.arr_i32("stt.moss.prompt_suffix_tokens", s);
       },
       false},
      {"stored filter bank and window", [] { MossFixture f; f.stored_filterbank = f.stored_window = true; return f; }(),
       nullptr, false},
      {"chat template of another type", MossFixture{}, [](GgufBuilder& b) { b.u32("tokenizer.chat_template", 3); },
       false},
      {"swish", MossFixture{}, [](GgufBuilder& b) { b.str("stt.moss.decoder.hidden_act", "swish"); }, false},
      {"tie absent", MossFixture{}, [](GgufBuilder& b) { b.drop_key("stt.moss.decoder.tie_word_embeddings"); }, false},
      {"extra key bias", MossFixture{}, [](GgufBuilder& b) {
         // A tensor the default file does not have. The loader must accept it without complaint;
         // its length is the default encoder width of 16.
         b.tensor("enc.blocks.0.attn.k.bias", GGML_TYPE_F32, {16});
       }, false},
      {"pos table with a third extent 1", MossFixture{}, [](GgufBuilder& b) { b.add_dim("enc.pos_emb.weight", 1); },
       false},
      {"Q8_0 key projection", wide(), [](GgufBuilder& b) { b.set_type("enc.blocks.1.attn.k.weight", GGML_TYPE_Q8_0); },
       false},
      {"Q8_0 token table", [] { MossFixture f = wide(); f.embedding = GGML_TYPE_Q8_0; return f; }(), nullptr, false},
      {"F16 matrices, apart", [] { MossFixture f; f.matrix = GGML_TYPE_F16; f.conv = GGML_TYPE_F16; f.gate_up_apart = true; return f; }(),
       nullptr, false},
      {"Q8_0 matrices", [] { MossFixture f = wide(); f.matrix = GGML_TYPE_Q8_0; return f; }(), nullptr, false},
  };
  // Every row builds, edits and loads its own file, so no edit carries over to the next row.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created inside the loop so that log.dump() shows the messages of the current row alone.
    testkit::LogCapture log;
    GgufBuilder b = testkit::moss_gguf(row.fixture);
    // Calling an empty std::function throws std::bad_function_call, so rows with nullptr have to
    // skip this step.
    if (row.mutate) row.mutate(b);
    ModelPtr model;
    // A failed ASSERT returns from the whole test, so the rows after it are not run. That is
    // needed because the following lines dereference the model.
    ASSERT_EQ(load_file(b, dir_, model), 0) << log.dump();
    const MossModel& m = *as_moss(model);
    EXPECT_EQ(m.has_feature(TRANSCRIBE_FEATURE_VOCABULARY), row.vocabulary);
    if (!row.vocabulary) {
      // The match test must also answer false when the model has no instruction at all, as in the
      // fixtures that leave the flag off; two empty sides do not count as a match.
      EXPECT_EQ(transcribe::moss::suffix_matches_instruction(m), false);
    }
  }
  // The instruction group is emptied as a whole.
  GgufBuilder b = testkit::moss_gguf([] { MossFixture f; f.instruction = true; return f; }());
  // Only the tail goes. The text and the head ids are still intact in the file, yet both must come
  // out empty below, so that no later code sees half an instruction.
  b.drop_key("stt.moss.prompt_instruction_tail_tokens");
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir_, model), 0);
  EXPECT_TRUE(as_moss(model)->hparams.prompt_instruction.empty());
  EXPECT_TRUE(as_moss(model)->hparams.prompt_instruction_head_tokens.empty());
  // The file's variant string wins.
  ModelPtr named;
  // Same fixture as in KitFileLoads apart from the variant flag, so the changed name can come only
  // from the file.
  ASSERT_EQ(load_file(testkit::moss_gguf([] { MossFixture f; f.variant = true; return f; }()), dir_, named), 0);
  EXPECT_EQ(named->variant, "moss-fixture");
}

// Each row edits a file that would otherwise load, and expects one specific message. The edits are
// chosen to get past the other checks: the "digit id" row, for example, keeps ten entries so that
// the count check passes and the range check on 1000 is the one that fires.
TEST_F(MossLoading, BrokenFilesFailWithTheirMessage) {
  using M = std::function<void(GgufBuilder&)>;
  // The two key prefixes are captured by value in the lambdas, so every std::function in the table
  // carries its own copy.
  const std::string e = "stt.moss.encoder.";
  const std::string d = "stt.moss.decoder.";
  // Window rows, against a limit of 4 positions and a merge of 2: 1440 samples give 9 frames,
  // which is odd; 1600 give 10, and half of that, 5, exceeds 4; 960 give 6, and half of that, 3,
  // is not divisible by 2. The default 1280 gives 8, then 4, and fits.
  const struct {
    const char* name;
    MossFixture fixture;
    // Never null in this table, unlike in the variants table, so the loop calls it without a test.
    M mutate;
    // May be just a part of the logged text: several frontend rows stop before the numbers in
    // brackets, and the "eos id" row gives only the end of its message.
    std::string message;
  } rows[] = {
      {"F16 query bias", wide(), [](GgufBuilder& b) { b.set_type("enc.blocks.1.attn.q.bias", GGML_TYPE_F16); },
       "moss: tensor \"enc.blocks.1.attn.q.bias\" type mismatch: expected one of {f32}, got f16"},
      {"pos table rank", MossFixture{}, [](GgufBuilder& b) { b.add_dim("enc.pos_emb.weight", 2); },
       "moss: tensor \"enc.pos_emb.weight\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"token table wider", MossFixture{},
       [](GgufBuilder& b) { b.set_extent("dec.token_embd.weight", 0, 17); },
       "moss: dec.token_embd.weight shape [17,284], expected [16,284]"},
      {"token table missing", MossFixture{}, [](GgufBuilder& b) { b.drop_tensor("dec.token_embd.weight"); },
       "moss: missing tensor \"dec.token_embd.weight\""},
      {"gate F16 up Q8_0", wide(), [](GgufBuilder& b) {
         // Each of the two types is accepted when both matrices share it, as the F16 and Q8_0 rows
         // of the variants test show; only the mix is refused. The edit is in layer 1 rather than
         // 0, so the check has to reach past the first layer. The wide fixture keeps the Q8_0 row
         // length valid.
         b.set_type("dec.blocks.1.ffn.gate.weight", GGML_TYPE_F16);
         b.set_type("dec.blocks.1.ffn.up.weight", GGML_TYPE_Q8_0);
       }, "moss: ffn gate/up dtype mismatch at layer 1"},
      {"prefix missing", MossFixture{}, [](GgufBuilder& b) { b.drop_key("stt.moss.prompt_prefix_tokens"); },
       "moss: missing required KV stt.moss.prompt_prefix_tokens"},
      {"suffix empty", MossFixture{}, [](GgufBuilder& b) { b.arr_i32("stt.moss.prompt_suffix_tokens", {}); },
       "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
      {"digits of u32", MossFixture{}, [](GgufBuilder& b) { b.arr_u32("stt.moss.digit_tokens", {1, 2}); },
       "moss: KV stt.moss.digit_tokens has wrong type (want i32 array)"},
      {"nine digits", MossFixture{},
       [](GgufBuilder& b) { b.arr_i32("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56}); },
       "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"u32 stored as int32", MossFixture{}, [e](GgufBuilder& b) { b.i32(e + "n_layers", 2); },
       "moss: required KV \"stt.moss.encoder.n_layers\" missing or wrong type"},
      {"optional bool of another type", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.moss.enable_time_marker", 1); },
       "moss: optional KV \"stt.moss.enable_time_marker\" has wrong type"},
      {"optional u32 of another type", MossFixture{}, [](GgufBuilder& b) { b.str("stt.frontend.n_samples", "x"); },
       "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"encoder zero", MossFixture{}, [e](GgufBuilder& b) { b.u32(e + "ffn_dim", 0); },
       "moss: encoder hparams must be positive"},
      {"heads do not divide", MossFixture{}, [e](GgufBuilder& b) { b.u32(e + "n_heads", 3); },
       "moss: encoder d_model (16) not divisible by n_heads (3)"},
      {"encoder relu", MossFixture{}, [e](GgufBuilder& b) { b.str(e + "activation", "relu"); },
       "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"adaptor width", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.moss.adaptor.input_dim", 48); },
       "moss: adaptor_input_dim (48) != dec_hidden (16) * merge (2)"},
      {"decoder zero", MossFixture{}, [d](GgufBuilder& b) { b.u32(d + "head_dim", 0); },
       "moss: decoder hparams must be positive"},
      {"kv heads do not divide", MossFixture{}, [d](GgufBuilder& b) { b.u32(d + "n_kv_heads", 3); },
       "moss: n_heads (2) not divisible by n_kv_heads (3)"},
      {"gelu decoder", MossFixture{}, [d](GgufBuilder& b) { b.str(d + "hidden_act", "gelu"); },
       "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"frontend type", MossFixture{}, [](GgufBuilder& b) { b.str("stt.frontend.type", "fbank"); },
       "moss: unsupported frontend type \"fbank\""},
      {"untied", MossFixture{}, [d](GgufBuilder& b) { b.boolean(d + "tie_word_embeddings", false); },
       "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"vocab differs", MossFixture{}, [d](GgufBuilder& b) { b.u32(d + "vocab_size", 300); },
       "moss: tokenizer vocab (284) != decoder vocab_size (300)"},
      {"no eos", MossFixture{}, [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       "moss: GGUF tokenizer has no eos_token_id"},
      // Values the runs could not survive.
      {"prefix id", MossFixture{}, [](GgufBuilder& b) { b.arr_i32("stt.moss.prompt_prefix_tokens", {1, 284}); },
       "moss: stt.moss.prompt_prefix_tokens holds id 284 outside the vocabulary (284)"},
      {"suffix id", MossFixture{}, [](GgufBuilder& b) { b.arr_i32("stt.moss.prompt_suffix_tokens", {-1}); },
       "moss: stt.moss.prompt_suffix_tokens holds id -1 outside the vocabulary (284)"},
      {"head id", [] { MossFixture f; f.instruction = true; return f; }(),
       [](GgufBuilder& b) { b.arr_i32("stt.moss.prompt_instruction_head_tokens", {9999}); },
       "moss: stt.moss.prompt_instruction_head_tokens holds id 9999 outside the vocabulary (284)"},
      {"tail id", [] { MossFixture f; f.instruction = true; return f; }(),
       [](GgufBuilder& b) { b.arr_i32("stt.moss.prompt_instruction_tail_tokens", {500}); },
       "moss: stt.moss.prompt_instruction_tail_tokens holds id 500 outside the vocabulary (284)"},
      {"digit id", MossFixture{},
       [](GgufBuilder& b) { b.arr_i32("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56, 1000}); },
       "moss: stt.moss.digit_tokens holds id 1000 outside the vocabulary (284)"},
      {"audio id", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.moss.audio_token_id", 284); },
       "moss: stt.moss.audio_token_id holds id 284 outside the vocabulary (284)"},
      {"eos id", MossFixture{}, [](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 400); },
       "outside the vocabulary (284)"},
      {"encoder width", MossFixture{}, [e](GgufBuilder& b) { b.u32(e + "d_model", 32); },
       "moss: encoder d_model (32) != decoder hidden_size (16)"},
      {"mel counts", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.num_mels", 10); },
       "moss: frontend num_mels (10) != encoder num_mel_bins (8)"},
      {"odd frames", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.n_samples", 1440); },
       "moss: window geometry does not fit (n_samples 1440, hop 160, merge 2, frames 9, max_source_positions 4)"},
      {"frames beyond the positions", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.n_samples", 1600); },
       "moss: window geometry does not fit (n_samples 1600, hop 160, merge 2, frames 10, max_source_positions 4)"},
      {"placeholders beyond the frames", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.n_samples", 960); },
       "moss: window geometry does not fit (n_samples 960, hop 160, merge 2, frames 6, max_source_positions 4)"},
      {"rate zero", MossFixture{}, [](GgufBuilder& b) { b.f32("stt.moss.audio_tokens_per_second", 0.0f); },
       "moss: audio_tokens_per_second 0 must be finite and positive"},
      {"rate infinite", MossFixture{}, [](GgufBuilder& b) {
         // Infinity passes a plain "greater than zero" test, so this row holds only if the loader
         // checks for finiteness as well.
         b.f32("stt.moss.audio_tokens_per_second", std::numeric_limits<float>::infinity());
       }, "moss: audio_tokens_per_second inf must be finite and positive"},
      {"odd fft", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.n_fft", 401); },
       "moss: frontend geometry invalid (n_fft 401, win_length 400, hop_length 160, sample_rate 16000)"},
      {"window above fft", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.win_length", 500); },
       "moss: frontend geometry invalid"},
      {"hop zero", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.hop_length", 0); },
       "moss: frontend geometry invalid"},
      {"rate of samples zero", MossFixture{}, [](GgufBuilder& b) { b.u32("stt.frontend.sample_rate", 0); },
       "moss: frontend geometry invalid"},
      {"odd head", MossFixture{}, [d](GgufBuilder& b) { b.u32(d + "head_dim", 7); },
       "moss: decoder head_dim 7 must be even"},
      {"layers beyond the file", MossFixture{}, [d](GgufBuilder& b) { b.u32(d + "n_layers", 4000000); },
       "moss: 2 encoder and 4000000 decoder layers need more tensors than the file holds"},
      // Two heads of 2^31 - 2 values for each of 2^31 - 1 key/value heads:
      // the cache size per token passes 2^63.
      {"cache per token beyond 64 bits", MossFixture{}, [d](GgufBuilder& b) {
         // The product of the two sizes is just under 2^62. The two further factors of two, as in
         // the 8 * 1 * 2 * 2 of KitFileLoads, bring it close to 2^64, past a signed 64-bit value.
         // The other checks still pass: the head size is even, the equal head counts divide, and
         // each value fits 32 signed bits.
         b.u32(d + "head_dim", 0x7FFFFFFEu).u32(d + "n_heads", 0x7FFFFFFFu).u32(d + "n_kv_heads", 0x7FFFFFFFu);
       }, "moss: decoder cache size per token overflows"},
      {"filter bank size", [] { MossFixture f; f.stored_filterbank = true; return f; }(),
       [](GgufBuilder& b) { b.set_extent("frontend.mel_filterbank", 0, 100); }, "frontend.mel_filterbank"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::LogCapture log;
    // The builder starts from a complete file and the next line applies the single edit, so the
    // failure comes from that edit.
    GgufBuilder b = testkit::moss_gguf(row.fixture);
    row.mutate(b);
    ModelPtr model;
    // EXPECT rather than ASSERT: nothing below dereferences the model, so one wrong row does not
    // hide the results of the rows after it.
    EXPECT_EQ(load_file(b, dir_, model), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    // A failed load must leave the out pointer null, so a caller is never handed a partly built
    // model.
    EXPECT_EQ(model, nullptr);
    // The level counts too: the text has to be logged as an error, and a warning with the same
    // words would not do.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, row.message)) << log.dump();
  }
}

TEST_F(MossLoading, SessionsKeepTheirCacheSize) {
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moss_gguf(), dir_, model), 0);
  // Asks for cache type 2 and a context of 8192. The cache starts with 2048 positions, while the
  // session goes on remembering the 8192 it was asked for, so the two n_ctx values checked below
  // differ on purpose.
  SessionPtr big = open_session(model.get(), 2, 8192);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(as_moss(big)->kv.n_ctx, 2048);
  EXPECT_EQ(as_moss(big)->kv.k->type, GGML_TYPE_F16);
  EXPECT_EQ(as_moss(big)->n_ctx, 8192);
  EXPECT_EQ(as_moss(big)->kv_type, 2);
  // Type 1 gives F32 where type 2 gave F16 above. Both sessions are open on the same model, so the
  // choice belongs to the session.
  SessionPtr f32 = open_session(model.get(), 1);
  EXPECT_EQ(as_moss(f32)->kv.k->type, GGML_TYPE_F32);
  // A model of another family.
  transcribe_model other;
  // Starts out null so that the last check can tell that the refused call stored nothing here.
  transcribe_session* s = nullptr;
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  // other is a plain transcribe_model and not a MossModel, so the hook has to check the type
  // before it touches any MOSS field, and report a bad argument.
  EXPECT_EQ(transcribe::moss::init_context(&other, &sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
