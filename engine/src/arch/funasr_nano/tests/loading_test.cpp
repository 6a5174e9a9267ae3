// Loading FunASR-Nano files: the valid fixture and its variants, every
// refusal with its message (nothing left allocated), the derived limits,
// and sessions.
#include "funasr_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <functional>

namespace {

using namespace funasr_test;
using transcribe::funasr_nano::FunAsrNanoHParams;

// Key prefixes of the four metadata groups; a test appends the key, so D + "n_layers" is
// "stt.funasr_nano.decoder.n_layers". They are std::string so that + works with a literal.
const std::string E = "stt.funasr_nano.encoder.";
const std::string A = "stt.funasr_nano.adaptor.";
const std::string D = "stt.funasr_nano.decoder.";
const std::string F = "stt.frontend.";

// Registers the CPU backends before each test, since a load needs them. The tests write their
// files into dir under the default name of load_nano, so a loop over cases reuses one file name.
class NanoLoading : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  testkit::TempFolder dir;
};

// Pins what the loader derives from the unchanged fixture; the cases further down each change
// something in that file.
TEST_F(NanoLoading, ValidFileLoadsWithFamilyDefaults) {
  testkit::LogCapture log;
  ModelPtr model;
  ASSERT_EQ(load_nano(testkit::funasr_nano_gguf(), dir, model), 0) << log.dump();
  const FunAsrNanoModel* m = as_nano(model);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->variant, "fun-asr-nano-2512");
  EXPECT_EQ(m->backend_name, "CPU");
  EXPECT_EQ(m->caps.native_sample_rate, 16000);
  EXPECT_EQ(m->caps.max_timestamp_kind, 0);
  EXPECT_EQ(m->caps.supports_translate, 0);
  EXPECT_EQ(m->caps.n_languages, 0);
  EXPECT_EQ(m->features, transcribe::feature_set({transcribe::kFeatureFamilyMark, transcribe::kFeatureItn,
                                                  transcribe::kFeatureVocabulary}));
  EXPECT_GT(m->load_us, 0);
  // The fixture declares 3 encoder blocks. The first is kept apart from this list, which leaves
  // two; the second stack is counted separately.
  EXPECT_EQ(m->weights.encoders.size(), 2u);
  EXPECT_EQ(m->weights.tp_encoders.size(), 1u);
  EXPECT_EQ(m->weights.adaptor_blocks.size(), 1u);
  EXPECT_EQ(m->weights.dec_layers.size(), 2u);
  EXPECT_EQ(m->hparams.eos_token_id, testkit::kChatEos);
  EXPECT_EQ(m->hparams.n_vocab, testkit::kChatTokens);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m->chat_ids, (transcribe::funasr_nano::ChatIds{testkit::kChatImStart, testkit::kChatImEnd, 10, 267, 268,
                                                           269}));
  EXPECT_FALSE(m->chat_template.empty());
  ASSERT_TRUE(m->frontend);
  // The width after stacking: 4 mel bins times 3 stacked frames.
  EXPECT_EQ(m->frontend->config.feature_dim, 12);
  EXPECT_EQ(m->frontend->config.apply_cmvn, 0);
  EXPECT_TRUE(m->frontend->config.cmvn_shift.empty());
  // 1024 positions: (1024 - 304) tokens of 8 LFR rows of 2 hops of 10 ms.
  EXPECT_EQ(m->caps.max_audio_ms, 720 * 160);
  EXPECT_TRUE(m->budget.present);
  EXPECT_EQ(m->budget.context_length, 1024);
  // The two reserves add up to the 304 positions taken off above: 48 for the prompt and 256 for
  // the output.
  EXPECT_EQ(m->budget.prompt_reserve, 48);
  EXPECT_EQ(m->budget.output_reserve, 256);
  EXPECT_DOUBLE_EQ(m->budget.ms_per_audio_token, 160.0);
  // Keys and values (2), head width 8, one key/value head and two layers: 32 values for each
  // position.
  EXPECT_EQ(m->budget.kv_values_per_token, 2 * 8 * 1 * 2);
  for (const auto& l : m->weights.dec_layers) EXPECT_NE(l.gate_up, nullptr);
}

// Files that differ from the default one and must still load, each with a check of what the
// difference leads to.
TEST_F(NanoLoading, VariantsThatLoad) {
  // fixture changes the description before the file is built, so tensors and keys stay consistent;
  // mutate edits the built file; check sees the loaded model and what was logged on the way.
  struct Case {
    const char* what;
    std::function<void(FunAsrNanoFixture&)> fixture;
    std::function<void(GgufBuilder&)> mutate;
    std::function<void(const FunAsrNanoModel&, const testkit::LogCapture&)> check;
  };
  const auto none = [](FunAsrNanoFixture&) {};
  const auto keep = [](GgufBuilder&) {};
  const std::vector<Case> cases = {
      {"named variant", [](FunAsrNanoFixture& f) { f.variant = "fun-asr-mlt-nano-2512"; }, keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) { EXPECT_EQ(m.variant, "fun-asr-mlt-nano-2512"); }},
      {"chat template of another type",
       [](FunAsrNanoFixture& f) { f.chat_template = FunAsrNanoFixture::Template::kOtherType; }, keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture& log) {
         // A template key of the wrong type counts as absent and does not fail the load; it leaves
         // exactly one log message about the key.
         EXPECT_TRUE(m.chat_template.empty());
         EXPECT_EQ(log.count(-1, "tokenizer.chat_template"), 1u) << log.dump();
       }},
      {"no chat template", [](FunAsrNanoFixture& f) { f.chat_template = FunAsrNanoFixture::Template::kAbsent; },
       keep, [](const FunAsrNanoModel& m, const testkit::LogCapture&) { EXPECT_TRUE(m.chat_template.empty()); }},
      {"no second stack", [](FunAsrNanoFixture& f) { f.tp_blocks = 0; }, keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) { EXPECT_TRUE(m.weights.tp_encoders.empty()); }},
      {"no adaptor blocks", [](FunAsrNanoFixture& f) { f.adaptor_blocks = 0; }, keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) { EXPECT_TRUE(m.weights.adaptor_blocks.empty()); }},
      {"F16 and gate apart from up",
       [](FunAsrNanoFixture& f) {
         f.matrix = GGML_TYPE_F16;
         f.gate_up_apart = true;
       },
       keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) {
         // The type stays F16 through the load. With gate and up stored apart, the model has a
         // buffer of its own for the joined tensors.
         EXPECT_EQ(m.weights.dec_layers[0].ffn_gate->type, GGML_TYPE_F16);
         EXPECT_NE(m.gate_up.buffer, nullptr);
       }},
      {"Q8_0 where rows allow", [](FunAsrNanoFixture& f) { f.matrix = GGML_TYPE_Q8_0; }, keep,
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) {
         // Q8_0 packs values in blocks of 32, so a row of 16, such as one of the token table,
         // cannot use it. The check therefore picks a matrix whose rows are long enough.
         EXPECT_EQ(m.weights.dec_layers[0].ffn_down->type, GGML_TYPE_Q8_0);
       }},
      {"swish, optional keys absent", none,
       [](GgufBuilder& b) {
         // A second accepted activation name, together with the keys a file may leave out. A
         // missing tie_word_embeddings loads although an explicit false is refused.
         b.str(D + "activation", "swish");
         for (const std::string& k : {E + "normalize_before", A + "use_low_frame_rate", D + "tie_word_embeddings",
                                      F + "upscale_samples", F + "snip_edges", F + "apply_cmvn"})
           b.drop_key(k);
       },
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) {
         // Absent keys mean low frame rate on and CMVN off.
         EXPECT_TRUE(m.hparams.use_low_frame_rate);
         EXPECT_FALSE(m.hparams.apply_cmvn);
       }},
      {"304 positions", none, [](GgufBuilder& b) { b.u32(D + "max_position_embeddings", 304); },
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) {
         // All 304 positions go to the reserves, so no time is left for audio, yet the budget is
         // still known.
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_TRUE(m.budget.present);
       }},
      {"no positions", none, [](GgufBuilder& b) { b.u32(D + "max_position_embeddings", 0); },
       [](const FunAsrNanoModel& m, const testkit::LogCapture&) {
         // The longest audio is 0 here as well; only budget.present tells an unknown context
         // length from one that is used up.
         EXPECT_EQ(m.caps.max_audio_ms, 0);
         EXPECT_FALSE(m.budget.present);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunAsrNanoFixture f;
    c.fixture(f);
    // The order matters: the fixture must be changed before the builder is made from it, and the
    // file edited before load_nano writes it.
    GgufBuilder b = testkit::funasr_nano_gguf(f);
    c.mutate(b);
    ModelPtr model;
    testkit::LogCapture log;
    ASSERT_EQ(load_nano(b, dir, model), 0) << log.dump();
    c.check(*as_nano(model), log);
  }
}

// Needs neither a file nor a backend: both functions work from the hyperparameters alone, so only
// the fields they depend on are set.
TEST(NanoLimits, AudioTimePerTokenAndLongestAudio) {
  struct Case {
    bool low_frame_rate;
    int positions;
    double ms_per_token;
    // (positions - 304) times the time per token: 2048 positions leave 1744 tokens, or 837120 ms
    // at 480 ms each. 305 leave one token, and 304 leave none.
    int64_t max_ms;
  };
  // hop 160, lfr_n 6 at 16 kHz: 480 ms per token with the low frame rate,
  // 60 ms without.
  for (const Case& c : {Case{true, 2048, 480.0, 1744 * 480}, Case{false, 2048, 60.0, 1744 * 60},
                        Case{true, 305, 480.0, 480}, Case{true, 304, 480.0, 0}}) {
    FunAsrNanoHParams hp;
    hp.hop_length = 160;
    hp.lfr_n = 6;
    hp.sample_rate = 16000;
    hp.use_low_frame_rate = c.low_frame_rate;
    hp.dec_max_position_embeddings = c.positions;
    EXPECT_DOUBLE_EQ(transcribe::funasr_nano::ms_per_audio_token(hp), c.ms_per_token);
    EXPECT_EQ(transcribe::funasr_nano::max_audio_ms(hp), c.max_ms);
  }
}

// message may be a fragment of the logged line: some entries give only its end, others only its
// start. mutate gets the builder of a valid file and may replace it altogether.
struct Refusal {
  const char* what;
  std::function<void(GgufBuilder&)> mutate;
  std::string message;
};

// Builds a whole file from a changed fixture, for refusals where one edited key would trip an
// earlier check. With adaptor_d_head = 16, for example, llm_dim becomes 2 * 16 = 32 and agrees
// with the adaptor's own heads, so the load gets as far as comparing it with the decoder's 16.
GgufBuilder with(const std::function<void(FunAsrNanoFixture&)>& change) {
  FunAsrNanoFixture f;
  change(f);
  return testkit::funasr_nano_gguf(f);
}

// Every refusal returns the same status, so the logged message is what shows that the intended
// check stopped the load and not another one.
TEST_F(NanoLoading, RefusalsNameTheirCause) {
  // Some values are picked to pass the neighbouring checks. As signed 32-bit numbers the two
  // negative front-end values are -4 and -3, whose product 12 equals d_input, so only the test for
  // positive values can catch them. The block-count entries show the totals: the fixture's 3
  // encoder blocks plus 100000000 in the second stack make 100000003. 0x80000001 reads as
  // -2147483647.
  const std::vector<Refusal> table = {
      {"one encoder block", [](GgufBuilder& b) { b.u32(E + "n_blocks", 1); },
       "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=12 n_heads=2 d_ff=32 "
       "kernel=3 — kernel must be positive and odd)"},
      {"even kernel", [](GgufBuilder& b) { b.u32(E + "kernel_size", 4); }, "kernel=4 — kernel must be positive and odd"},
      {"encoder heads", [](GgufBuilder& b) { b.u32(E + "n_heads", 3); },
       "funasr_nano: encoder d_model (16) not divisible by n_heads (3)"},
      {"stacked width", [](GgufBuilder& b) { b.u32(F + "lfr_m", 4); },
       "funasr_nano: encoder d_input (12) must equal num_mels (4) × lfr_m (4) = 16"},
      {"attention type", [](GgufBuilder& b) { b.str(E + "attention_type", "mha"); },
       "funasr_nano: unsupported encoder attention type \"mha\""},
      {"llm_dim", [](GgufBuilder& b) { b.u32(A + "llm_dim", 24); },
       "funasr_nano: adaptor llm_dim (24) != n_heads (2) * d_head (8)"},
      {"gelu adaptor", [](GgufBuilder& b) { b.str(A + "activation", "gelu"); },
       "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"decoder width 0", [](GgufBuilder& b) { b.u32(D + "intermediate_size", 0); },
       "funasr_nano: decoder hparams must be positive"},
      {"kv heads", [](GgufBuilder& b) { b.u32(D + "n_kv_heads", 3); },
       "funasr_nano: dec n_heads (2) not divisible by n_kv_heads (3)"},
      {"gelu decoder", [](GgufBuilder& b) { b.str(D + "activation", "gelu"); },
       "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied", [](GgufBuilder& b) { b.boolean(D + "tie_word_embeddings", false); },
       "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses dec.token_embd.weight as the "
       "lm_head)"},
      {"llm_dim against hidden",
       [](GgufBuilder& b) { b = with([](FunAsrNanoFixture& f) { f.adaptor_d_head = 16; }); },
       "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (16)"},
      {"front end", [](GgufBuilder& b) { b.str(F + "type", "mel"); }, "funasr_nano: unsupported frontend type \"mel\""},
      {"window", [](GgufBuilder& b) { b.str(F + "window", "hann"); },
       "funasr_nano: unsupported frontend window \"hann\""},
      {"normalize", [](GgufBuilder& b) { b.str(F + "normalize", "per_feature"); },
       "funasr_nano: unsupported frontend normalize \"per_feature\" (only \"none\" is implemented; CMVN was dropped "
       "at convert)"},
      {"fbank style", [](GgufBuilder& b) { b.str(F + "fbank_style", "librosa"); },
       "funasr_nano: unsupported fbank_style \"librosa\""},
      {"required as INT32", [](GgufBuilder& b) { b.retype_key(E + "d_ff", GGUF_TYPE_INT32); },
       "funasr_nano: required KV \"stt.funasr_nano.encoder.d_ff\" missing or wrong type"},
      {"unused required key missing", [](GgufBuilder& b) { b.drop_key(A + "downsample_rate"); },
       "funasr_nano: required KV \"stt.funasr_nano.adaptor.downsample_rate\" missing or wrong type"},
      {"no im_end",
       [](GgufBuilder& b) {
         // Only the text of one token changes and the list keeps its length, so the vocabulary
         // size still agrees and the lookup of the piece is what fails.
         std::vector<std::string> tokens = b.key_strings("tokenizer.ggml.tokens");
         tokens[testkit::kChatImEnd] = "<gap>";
         b.arr_str("tokenizer.ggml.tokens", tokens);
       },
       "funasr_nano: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"vocabulary one off", [](GgufBuilder& b) { b.u32(D + "vocab_size", 278); },
       "funasr_nano: tokenizer vocab (277) != decoder vocab_size (278)"},
      {"no eos", [](GgufBuilder& b) { b.drop_key("tokenizer.ggml.eos_token_id"); },
       "funasr_nano: GGUF tokenizer has no eos_token_id"},
      {"gate/up types", [](GgufBuilder& b) { b.set_type("dec.layers.1.ffn.up.weight", GGML_TYPE_F16); },
       "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
      {"token table width", [](GgufBuilder& b) { b.set_extent("dec.token_embd.weight", 0, 32); },
       "funasr_nano: dec.token_embd.weight ne[0]=32, expected 16"},
      {"token table rows", [](GgufBuilder& b) { b.set_extent("dec.token_embd.weight", 1, 300); },
       "funasr_nano: dec.token_embd.weight ne[1]=300, expected 277"},
      {"token table missing", [](GgufBuilder& b) { b.drop_tensor("dec.token_embd.weight").gap(32); },
       "funasr_nano: missing tensor \"dec.token_embd.weight\""},
      {"missing block tensor", [](GgufBuilder& b) { b.drop_tensor("enc.encoders.1.attn.fsmn.weight").gap(32); },
       "funasr_nano: missing tensor \"enc.encoders.1.attn.fsmn.weight\""},
      {"adaptor block tensor type",
       [](GgufBuilder& b) { b.set_type("adaptor.blocks.0.norm_ffn.bias", GGML_TYPE_F16); },
       std::string("funasr_nano: tensor \"adaptor.blocks.0.norm_ffn.bias\" type mismatch: expected one of {") +
           ggml_type_name(GGML_TYPE_F32) + "}, got " + ggml_type_name(GGML_TYPE_F16)},
      {"kernel shape", [](GgufBuilder& b) { b.set_extent("enc.tp_encoders.0.attn.fsmn.weight", 0, 5); },
       "funasr_nano: tensor \"enc.tp_encoders.0.attn.fsmn.weight\" shape mismatch: expected ne[0]=3, got 5"},
      // Values refused so that the front end and the graphs never misread
      // them.
      {"CMVN asked for", [](GgufBuilder& b) { b.boolean(F + "apply_cmvn", true); },
       "funasr_nano: stt.frontend.apply_cmvn is set but the file carries no CMVN values"},
      {"adaptor input width", [](GgufBuilder& b) { b.u32(A + "encoder_dim", 32); },
       "funasr_nano: adaptor encoder_dim (32) != encoder d_model (16)"},
      {"two negative front-end values",
       [](GgufBuilder& b) { b.u32(F + "num_mels", 0xFFFFFFFCu).u32(F + "lfr_m", 0xFFFFFFFDu); },
       "funasr_nano: frontend dimensions must be positive"},
      {"rate 0", [](GgufBuilder& b) { b.u32(F + "sample_rate", 0); },
       "funasr_nano: frontend dimensions must be positive"},
      {"hop above 2^31", [](GgufBuilder& b) { b.u32(F + "hop_length", 0x80000000u); },
       "funasr_nano: frontend dimensions must be positive"},
      {"lfr_n 0", [](GgufBuilder& b) { b.u32(F + "lfr_n", 0); }, "funasr_nano: frontend dimensions must be positive"},
      {"huge frame", [](GgufBuilder& b) { b.u32(F + "win_length", 1u << 30); },
       "funasr_nano: frontend win_length 1073741824 exceeds the limit 65536"},
      {"eos outside", [](GgufBuilder& b) { b.u32("tokenizer.ggml.eos_token_id", 277); },
       "funasr_nano: eos_token_id 277 is outside the vocabulary (277)"},
      {"token table of three dimensions", [](GgufBuilder& b) { b.add_dim("dec.token_embd.weight", 2); },
       "funasr_nano: dec.token_embd.weight has type f32 or more than two dimensions"},
      {"odd head", [](GgufBuilder& b) { b = with([](FunAsrNanoFixture& f) { f.head_dim = 7; f.adaptor_d_head = 7; f.hidden = 14; }); },
       "funasr_nano: decoder head_dim 7 must be even"},
      {"blocks beyond the file", [](GgufBuilder& b) { b.u32(E + "tp_blocks", 100000000); },
       "funasr_nano: 100000003 encoder, 1 adaptor and 2 decoder blocks need"},
      {"adaptor blocks above 2^31", [](GgufBuilder& b) { b.u32(A + "n_blocks", 0x80000001u); },
       "funasr_nano: adaptor n_blocks -2147483647 is negative"},
      {"layers beyond the file", [](GgufBuilder& b) { b.u32(D + "n_layers", 0x7FFFFFFFu); },
       "funasr_nano: 4 encoder, 1 adaptor and 2147483647 decoder blocks need"},
      // Their sum passes 2^31: the message counts in 64 bits.
      {"encoder blocks beyond 32 bits",
       [](GgufBuilder& b) { b.u32(E + "n_blocks", 0x7FFFFFFFu).u32(E + "tp_blocks", 0x7FFFFFFFu); },
       "funasr_nano: 4294967294 encoder, 1 adaptor and 2 decoder blocks need"},
      // 2^31 - 2 values for each of 2^31 - 1 key/value heads in two layers:
      // the cache size per token passes 2^63.
      {"cache per token beyond 64 bits",
       [](GgufBuilder& b) {
         // The heads are raised along with the key/value heads so that one still divides the
         // other, and the head width stays even; otherwise an earlier check would answer. Keys and
         // values over two layers then come to about 4 * 2^62 = 2^64.
         b.u32(D + "head_dim", 0x7FFFFFFEu).u32(D + "n_heads", 0x7FFFFFFFu).u32(D + "n_kv_heads", 0x7FFFFFFFu);
       },
       "funasr_nano: decoder cache size per token overflows"},
  };
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.what);
    // Each entry starts from a fresh valid file, so changes do not add up from one refusal to the
    // next.
    GgufBuilder b = testkit::funasr_nano_gguf();
    r.mutate(b);
    testkit::LogCapture log;
    ModelPtr model;
    EXPECT_EQ(load_nano(b, dir, model), TRANSCRIBE_ERR_GGUF_LOAD) << log.dump();
    // A refused load must leave the caller's pointer null and hand over no half-built model.
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, r.message)) << log.dump();
  }
}

// Opens several sessions on one model and checks cache types, context limits and the refusal of a
// model of another class.
TEST_F(NanoLoading, SessionsKeepTheirOwnCaches) {
  // Declared before the sessions and so destroyed after them, since locals go in reverse order.
  ModelPtr model;
  ASSERT_EQ(load_nano(testkit::funasr_nano_gguf(), dir, model), 0);
  SessionPtr a = open_nano_session(model.get(), 0, 700);
  // The second session asks for the other cache type: type 0 gives F16 and type 1 gives F32, as
  // checked below.
  SessionPtr b = open_nano_session(model.get(), 1);
  ASSERT_NE(as_nano(a)->kv.k, nullptr);
  EXPECT_NE(as_nano(a)->kv.buffer, as_nano(b)->kv.buffer);
  // The cache keeps its own size of 2048 positions; the 700 asked for is stored apart, as the
  // session's n_ctx.
  EXPECT_EQ(as_nano(a)->kv.n_ctx, 2048);
  EXPECT_EQ(as_nano(a)->kv.k->type, GGML_TYPE_F16);
  EXPECT_EQ(as_nano(b)->kv.k->type, GGML_TYPE_F32);
  // Opening a session allocates the single-sequence cache only; the batched one is still empty.
  EXPECT_EQ(as_nano(a)->kv_batched.k, nullptr);
  EXPECT_EQ(as_nano(a)->n_ctx, 700);
  EXPECT_TRUE(as_nano(a)->decoder_use_flash);

  // Parameters shorter than 20 bytes carry no context limit.
  transcribe_session_params short_params{};
  // The declared size decides which fields count: n_ctx is set to 700 below but must be ignored,
  // so the session ends up with 0.
  short_params.struct_size = 16;
  short_params.n_ctx = 700;
  transcribe_session* s = nullptr;
  ASSERT_EQ(transcribe::funasr_nano::init_context(model.get(), &short_params, &s), 0);
  // Takes ownership of the raw pointer, so the session is freed with the others.
  SessionPtr c(s);
  EXPECT_EQ(as_nano(c)->n_ctx, 0);
  // With no limit of its own the session gets the model's 1024 positions; the first session's 700
  // lies below that and applies.
  EXPECT_EQ(transcribe::funasr_nano::context_limit(*as_nano(c), *as_nano(model)), 1024);
  EXPECT_EQ(transcribe::funasr_nano::context_limit(*as_nano(a), *as_nano(model)), 700);

  // A plain transcribe_model is not a FunAsrNanoModel, so init_context must refuse it by its type.
  transcribe_model foreign;
  transcribe_session_params sp{};
  sp.struct_size = sizeof sp;
  // s still points at the session that c owns, so it is cleared first; otherwise the null check
  // below could not show that the refused call returned nothing.
  s = nullptr;
  EXPECT_EQ(transcribe::funasr_nano::init_context(&foreign, &sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

}  // namespace
