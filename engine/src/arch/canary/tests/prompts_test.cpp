// Canary decoder prompts: the language and task choice, the two layouts,
// the transcript prefix through the prefix tokenizers, and the fit check
// the core runs before every transcription.
#include "canary_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <functional>

namespace {

using namespace canary_test;
using namespace testkit;
namespace canary = transcribe::canary;

// Checks decoder prompts token by token on small GGUF files built from a fixture; a single test
// also runs audio. Session writes such a file, loads it and opens a context. Its status must be 0
// before m() or session is used, since a failed load returns early and leaves session null. The
// tests then pass run parameters through the language choice, the token lookup and one of the two
// prompt builders. An empty prompt is how a builder reports failure, while refusals show in the
// returned status and the captured log.
struct Session {
  explicit Session(const GgufBuilder& b, int32_t n_ctx = 0) {
    status = load_file(b, dir, model);
    if (status != 0) return;
    transcribe_session_params sp{};
    sp.struct_size = sizeof sp;
    sp.n_threads = 1;
    // With 0 the file's max_position alone bounds the prompt; a smaller positive value lowers that
    // bound.
    sp.n_ctx = n_ctx;
    transcribe_session* s = nullptr;
    status = canary::init_context(model.get(), &sp, &s);
    session.reset(dynamic_cast<CanarySession*>(s));
  }
  const CanaryModel& m() const { return *as_canary(model); }
  // Members are destroyed in reverse order, so the session goes before the model it was opened on
  // and the folder goes last. Keep this order.
  testkit::TempFolder dir;
  ModelPtr model;
  std::unique_ptr<CanarySession> session;
  transcribe_status status = -1;
};

// The default of 64 positions leaves ample room for prompts of 5 to 11 tokens; the fit test passes
// smaller values to reach the limit.
GgufBuilder layout(CanaryLayout l, int max_position = 64) {
  CanaryFixture f;
  f.layout = l;
  f.max_position = max_position;
  return canary_gguf(f);
}

// Task 0 transcribes and 1 translates. For pnc, 0 keeps the default, which gives the punctuation
// token, 1 turns it off and 2 turns it on.
transcribe_run_params run_params(const char* language, int task = 0, const char* target = nullptr, int pnc = 0) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  rp.task = task;
  rp.target_language = target;
  rp.pnc = pnc;
  return rp;
}

// Takes the languages from choose_languages instead of from rp, so the rules for a missing
// language or an unused target are tested together with the token order.
std::vector<int32_t> canary_prompt(const CanaryModel& m, const transcribe_run_params& rp) {
  const canary::LanguageChoice c = canary::choose_languages(&rp);
  return canary::build_prompt_canary(m.hparams, canary::lang_token_id(m.hparams, c.source),
                                     canary::lang_token_id(m.hparams, c.target), c.translating ? "translate" : "asr",
                                     c.pnc);
}

TEST(CanaryPrompts, CanaryFormatFollowsTaskLanguagesAndPunctuation) {
  Session s(layout(CanaryLayout::kCanary));
  ASSERT_EQ(s.status, 0);
  struct Case {
    const char* what;
    transcribe_run_params rp;
    std::vector<int32_t> prompt;
  };
  // The slots are start, source, task, target, punctuation. Unless a translation names a target,
  // the target slot repeats the source: "de" with task 0 and target "en" still gives de twice, and
  // only task 1 puts en in the fourth slot.
  const Case cases[] = {
      {"transcribe, default language", run_params(nullptr),
       {kCanarySot, kCanaryEn, kCanaryTranscribe, kCanaryEn, kCanaryPnc}},
      {"punctuation off", run_params("de", 0, nullptr, 1),
       {kCanarySot, kCanaryDe, kCanaryTranscribe, kCanaryDe, kCanaryNoPnc}},
      {"punctuation on", run_params("de", 0, nullptr, 2),
       {kCanarySot, kCanaryDe, kCanaryTranscribe, kCanaryDe, kCanaryPnc}},
      {"translate without target keeps the source", run_params("de", 1),
       {kCanarySot, kCanaryDe, kCanaryTranslate, kCanaryDe, kCanaryPnc}},
      {"a target without translating is ignored", run_params("de", 0, "en"),
       {kCanarySot, kCanaryDe, kCanaryTranscribe, kCanaryDe, kCanaryPnc}},
      {"translate de to en", run_params("de", 1, "en"),
       {kCanarySot, kCanaryDe, kCanaryTranslate, kCanaryEn, kCanaryPnc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(canary_prompt(s.m(), c.rp), c.prompt);
  }
  // Byte-for-byte codes.
  EXPECT_EQ(canary::lang_token_id(s.m().hparams, "EN"), -1);
  // "e" is the start of "en", so a lookup that compared only the given length would wrongly match
  // here.
  EXPECT_EQ(canary::lang_token_id(s.m().hparams, "e"), -1);
  EXPECT_EQ(canary::lang_token_id(s.m().hparams, nullptr), -1);
  // A hit in the same table shows that the -1 results above come from the comparison and not from
  // an empty table.
  EXPECT_EQ(canary::lang_token_id(s.m().hparams, "ru"), kCanaryRu);
}

TEST(CanaryPrompts, WithoutTranslateIdTheTaskTokenIsTranscribe) {
  GgufBuilder b = layout(CanaryLayout::kCanary);
  b.drop_key("stt.canary.special.translate_id");
  Session s(b);
  ASSERT_EQ(s.status, 0);
  // Only the task token falls back. The target slot still holds en, because the language choice
  // does not depend on which task ids the file has.
  EXPECT_EQ(canary_prompt(s.m(), run_params("de", 1, "en")),
            (std::vector<int32_t>{kCanarySot, kCanaryDe, kCanaryTranscribe, kCanaryEn, kCanaryPnc}));
  // The builder already lacks the translate id, so this second file has neither task id. It still
  // loads, and the gap shows only when a prompt is built.
  b.drop_key("stt.canary.special.transcribe_id");
  Session none(b);
  ASSERT_EQ(none.status, 0);
  EXPECT_TRUE(canary_prompt(none.m(), run_params("de")).empty());
}

TEST(CanaryPrompts, Canary2LayoutWithPrefix) {
  Session s(layout(CanaryLayout::kSingleSp));
  ASSERT_EQ(s.status, 0);
  std::vector<int32_t> prefix;
  ASSERT_EQ(canary::encode_prefix(s.m(), "hello", "en", prefix), 0);
  EXPECT_EQ(prefix, (std::vector<int32_t>{kCanaryHello}));
  // The task has no token of its own in this layout; a translation shows only in the differing
  // source and target slots. The false argument selects the no-punctuation token.
  const std::vector<int32_t> p =
      canary::build_prompt_canary2(s.m(), s.m().hparams, kCanaryDe, kCanaryEn, "translate", false, prefix);
  EXPECT_EQ(p, (std::vector<int32_t>{kCanaryPieces, kCanarySoc, kCanarySot, kCanaryEmo, kCanaryDe, kCanaryEn,
                                     kCanaryNoPnc, kCanaryNoItn, kCanaryNoTimestamp, kCanaryNoDiarize, kCanaryHello}));
  // single_sp encodes without collapsing spaces: the second one stays a piece.
  ASSERT_EQ(canary::encode_prefix(s.m(), "hello  world", "en", prefix), 0);
  // The output vector still held one id from the first call. Three ids and not four show that
  // encode_prefix replaces its content.
  EXPECT_EQ(prefix, (std::vector<int32_t>{kCanaryHello, kCanaryPieces, kCanaryWorld}));
}

TEST(CanaryPrompts, Canary2SwitchesAndPiecesAreRequired) {
  init_backends();
  for (const char* key : {"stt.canary.special.startofcontext_id", "stt.canary.special.noitn_id",
                          "stt.canary.special.notimestamp_id", "stt.canary.special.nodiarize_id"}) {
    // Each pass drops one key from a fresh builder, so every id is shown to be required by itself.
    // The file loads all the same, and only the prompt comes back empty.
    SCOPED_TRACE(key);
    GgufBuilder b = layout(CanaryLayout::kSingleSp);
    b.drop_key(key);
    Session s(b);
    ASSERT_EQ(s.status, 0);
    EXPECT_TRUE(canary::build_prompt_canary2(s.m(), s.m().hparams, kCanaryEn, kCanaryEn, "asr", true, {}).empty());
  }
  // The run turns the empty prompt into its refusal.
  GgufBuilder b = layout(CanaryLayout::kSingleSp);
  b.drop_key("stt.canary.special.noitn_id");
  Loaded m(b);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  EXPECT_EQ(m.run(tone(4000)), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='canary2'")) << log.dump();
}

TEST(CanaryPrompts, PrefixTableRanges) {
  // Each language entry owns a block of k token ids, in table order. "hello" is kCanaryHello in
  // the first block (en) and kCanaryHello + k in the second (de).
  const int32_t k = canary_range_size(CanaryFixture{});
  struct Case {
    const char* what;
    std::function<void(GgufBuilder&)> mutate;
    const char* prefix;
    const char* language;
    transcribe_status status;
    std::vector<int32_t> ids;
    const char* message;
  };
  // With the codes {"en", "en"} the second entry replaces the first, so "hello" lands in the
  // second block at kCanaryHello + k. The empty prefix succeeds even for "ru", which has no entry,
  // so emptiness is decided before the tokenizer lookup.
  const std::vector<Case> cases = {
      {"en range, spaces collapsed", nullptr, "hello   world  ", "en", 0, {kCanaryHello, kCanaryWorld}, nullptr},
      {"de range", nullptr, "hello", "de", 0, {kCanaryHello + k}, nullptr},
      {"a repeated code: the last entry wins",
       [](GgufBuilder& b) { b.arr_str("stt.canary.tokenizer.lang_codes", {"en", "en"}); }, "hello", "en", 0,
       {kCanaryHello + k}, nullptr},
      {"no entry for the language", nullptr, "hello", "ru", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {},
       "canary run: no tokenizer for prefix language 'ru'"},
      {"codes compare byte for byte", nullptr, "hello", "EN", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE, {},
       "canary run: no tokenizer for prefix language 'EN'"},
      {"a control token's text", nullptr, "say <|en|> now", "en", TRANSCRIBE_ERR_INVALID_ARGUMENT, {},
       "contains the control token \"<|en|>\""},
      {"empty prefix", nullptr, "", "ru", 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GgufBuilder b = layout(CanaryLayout::kPrefixTable);
    if (c.mutate) c.mutate(b);
    Session s(b);
    ASSERT_EQ(s.status, 0);
    testkit::LogCapture log;
    // The stale 99 must vanish in every case, including the refused ones, so a caller is never
    // left with ids from an earlier prefix.
    std::vector<int32_t> ids = {99};
    EXPECT_EQ(canary::encode_prefix(s.m(), c.prefix, c.language, ids), c.status);
    EXPECT_EQ(ids, c.ids);
    if (c.message != nullptr) { EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump(); }
  }
}

TEST(CanaryPrompts, PairsAreMatchedExactly) {
  GgufBuilder open = layout(CanaryLayout::kCanary);
  Session all(open);
  ASSERT_EQ(all.status, 0);
  EXPECT_TRUE(canary::pair_advertised(all.m().hparams, "de", "ru"));
  CanaryFixture f;
  // A pair is written source>target and holds in that direction only, which is why both directions
  // are listed.
  f.pairs = {"en>de", "de>en"};
  Session some(canary_gguf(f));
  ASSERT_EQ(some.status, 0);
  const auto& hp = some.m().hparams;
  EXPECT_TRUE(canary::pair_advertised(hp, "en", "de"));
  EXPECT_FALSE(canary::pair_advertised(hp, "en", "ru"));
  EXPECT_FALSE(canary::pair_advertised(hp, "EN", "de"));
  // An empty target is no wildcard, and the null source below is refused without being read.
  EXPECT_FALSE(canary::pair_advertised(hp, "en", ""));
  EXPECT_FALSE(canary::pair_advertised(hp, nullptr, "de"));
}

TEST(CanaryPrompts, CheckRunTestsTheFitOfCanary2Prompts) {
  struct Case {
    const char* what;
    CanaryLayout layout;
    int max_position;
    int n_ctx;
    // Null and empty differ here: null skips the fit check, while "" has the bare prompt tested.
    const char* prefix;
    const char* target;
    transcribe_status status;
    const char* message;
  };
  // The bare prompt takes 10 tokens in the single_sp layout and 9 in the prefix table layout, and
  // "hello" adds one. So 11 tokens fail against 10 positions and pass against 11. The canary case
  // passes with 4 positions although its prompt has 5 tokens, because check_run leaves that format
  // alone.
  const Case cases[] = {
      {"one piece past max_position", CanaryLayout::kSingleSp, 10, 0, "hello", nullptr, 1,
       "canary run: a 11-token decoder prompt does not fit the 10-token decoder context"},
      {"n_ctx lowers the limit", CanaryLayout::kSingleSp, 64, 10, "hello", nullptr, 1,
       "a 11-token decoder prompt does not fit the 10-token"},
      {"fits exactly", CanaryLayout::kSingleSp, 11, 0, "hello", nullptr, 0, nullptr},
      {"empty prefix: the bare prompt is tested", CanaryLayout::kSingleSp, 9, 0, "", nullptr, 1,
       "a 10-token decoder prompt does not fit the 9-token"},
      {"empty prefix that fits", CanaryLayout::kPrefixTable, 9, 0, "", nullptr, 0, nullptr},
      {"no prefix: nothing tested", CanaryLayout::kSingleSp, 9, 0, nullptr, nullptr, 0, nullptr},
      {"the canary format is not tested", CanaryLayout::kCanary, 4, 0, "hello", nullptr, 0, nullptr},
      {"a prefix language without entry", CanaryLayout::kPrefixTable, 64, 0, "hello", "ru", 10,
       "canary run: no tokenizer for prefix language 'ru'"},
      {"a control token", CanaryLayout::kSingleSp, 64, 0, "<|de|>", nullptr, 1, "control token \"<|de|>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session s(layout(c.layout, c.max_position), c.n_ctx);
    ASSERT_EQ(s.status, 0);
    // A target also switches the task to translate. The "ru" case depends on it: the prefix is
    // encoded in the target language, so the refusal names ru although the source is en.
    transcribe_run_params rp = run_params("en", c.target != nullptr ? 1 : 0, c.target);
    rp.prefix = c.prefix;
    testkit::LogCapture log;
    EXPECT_EQ(canary::check_run(s.session.get(), &rp), c.status);
    if (c.message != nullptr) { EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump(); }
  }
}

}  // namespace
