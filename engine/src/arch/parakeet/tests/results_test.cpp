// Results built from emitted tokens: control tokens, word marks, times,
// spacing, the language prompt lookup and the block-layout masks.
#include "parakeet_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;
using testkit::kPkEnUs;
using testkit::kPkFirstLetter;
using testkit::kPkHello;
using testkit::kPkUnk;
using testkit::kPkWorld;

// Tests the stage after decoding: hand-made emitted tokens go into a session, build_result turns
// them into text, words, tokens and a segment, and each part is compared. The spacing,
// control-token, prompt and mask helpers are called directly on small inputs. One test instead
// runs whole prompted models, to see how an unknown language is refused. The fixture opens a new
// model and session for each test, and the accessors s() and m() give their concrete parakeet
// types.
class ParakeetResults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test works on a model that
    // did not load.
    ASSERT_EQ(load_file(testkit::parakeet_gguf(testkit::parakeet_fixture("ctc")), dir, model), 0);
    session = open_session(model.get());
  }
  ParakeetSession& s() { return *as_parakeet(session); }
  const ParakeetModel& m() { return *as_parakeet(model); }
  // Members are destroyed in reverse order: the session goes before the model it was opened on,
  // and the folder goes last.
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
};

TEST_F(ParakeetResults, ResultRules) {
  struct Case {
    const char* name;
    // The last two values of a token are its first encoder frame and its duration in frames.
    std::vector<EmittedToken> emitted;
    uint8_t keep_special;
    bool valid;
    const char* text;
    const char* raw;
    std::vector<std::string> words;
    // Start and end in ms at 80 ms a frame: frame 3 lasting 2 gives 3 * 80 = 240 and (3 + 2) * 80
    // = 400. A duration of 0 gives equal start and end.
    std::vector<std::pair<int64_t, int64_t>> token_times;
  };
  // A dropped tag leaves its time as a gap: with the tag on frame 1, hello ends at 80 and world
  // still starts at 160. The tag carries no word mark, so when kept it extends the open word.
  const Case cases[] = {
      {"all control tokens", {{kPkUnk, 1, 0, 1}, {kPkEnUs, 1, 1, 1}}, 0, false, "", "", {}, {}},
      {"locale tag kept joins the word before",
       {{kPkHello, 1, 0, 1}, {kPkEnUs, 1, 1, 1}},
       1,
       true,
       "hello<en-US>",
       " hello<en-US>",
       {"hello<en-US>"},
       {{0, 80}, {80, 160}}},
      {"locale tag dropped but kept in the raw text",
       {{kPkHello, 1, 0, 1}, {kPkEnUs, 1, 1, 1}, {kPkWorld, 1, 2, 1}},
       0,
       true,
       "hello world",
       " hello<en-US> world",
       {"hello", "world"},
       {{0, 80}, {160, 240}}},
      {"frame 3 lasting 2, and duration 0", {{kPkHello, 1, 3, 2}, {kPkWorld, 1, 5, 0}}, 0, true, "hello world",
       " hello world", {"hello", "world"}, {{240, 400}, {400, 400}}},
      {"a first token without a word mark opens word 0",
       {{kPkFirstLetter, 1, 0, 1}, {kPkFirstLetter + 1, 1, 1, 1}, {kPkHello, 1, 2, 1}},
       0,
       true,
       "ab hello",
       "ab hello",
       {"ab", "hello"},
       {{0, 80}, {80, 160}, {160, 240}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One session serves all the cases, so the previous result is cleared first; the tokens are
    // set after the clear so that it cannot touch them.
    s().clear_result();
    s().emitted = c.emitted;
    transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_TOKEN);
    p.keep_special_tags = c.keep_special;
    ASSERT_EQ(build_result(s(), m(), p), 0);
    EXPECT_EQ(s().valid != 0, c.valid);
    EXPECT_EQ(s().text, c.text);
    EXPECT_EQ(s().raw_text, c.raw);
    std::vector<std::string> words;
    for (const auto& w : s().words) words.push_back(w.text);
    EXPECT_EQ(words, c.words);
    std::vector<std::pair<int64_t, int64_t>> times;
    for (const auto& t : s().tokens) times.emplace_back(t.t0_ms, t.t1_ms);
    EXPECT_EQ(times, c.token_times);
    if (c.valid) {
      // Fatal, because the next lines index the segment and take the last token.
      ASSERT_EQ(s().segments.size(), 1u);
      EXPECT_EQ(s().segments[0].n_tokens, static_cast<int32_t>(s().tokens.size()));
      // Word indices count from 0 and the last token belongs to the last word: "ab hello" has
      // three tokens and two words, so the last index is 1.
      EXPECT_EQ(s().tokens.back().word_index, static_cast<int32_t>(s().words.size()) - 1);
    } else {
      EXPECT_TRUE(s().segments.empty());
    }
  }
}

TEST_F(ParakeetResults, SpacesAndLocaleShapes) {
  struct Space {
    const char* in;
    const char* out;
  };
  // Runs of spaces shrink to one and those at the ends go. Only the space character counts: the
  // tab in the second input stays, and so does the single space after it.
  for (const Space& c : {Space{"  hello   world ", "hello world"}, Space{"a\t b", "a\t b"}, Space{"   ", ""},
                         Space{"x", "x"}}) {
    std::string t = c.in;
    normalize_spaces(t);
    EXPECT_EQ(t, c.out);
  }
  transcribe::Tokenizer tok;
  tok.tokens = {"<en-US>", "<eng-Latn>", "<en>", "<EN-US>", "<en-USAXY>", "<e-US>", "hello", "<unk>", "<de-D>"};
  // A locale tag needs a lower-case language of two or three letters and a region or script after
  // the hyphen. A bare language, an upper-case language, an overlong or one-letter region and a
  // one-letter language are refused, while <unk> counts as a control token without being a locale.
  const bool want[] = {true, true, false, false, false, false, false, true, false};
  for (size_t i = 0; i < tok.tokens.size(); ++i)
    EXPECT_EQ(is_control_token(tok, static_cast<int32_t>(i)), want[i]) << tok.tokens[i];
}

TEST_F(ParakeetResults, PromptLookup) {
  ParakeetHParams hp;
  // Default parameters hold no prompts, and -1 means that no prompt was found.
  EXPECT_EQ(prompt_id_for_language(hp, "en-US"), -1);
  hp.num_prompts = 5;
  hp.prompt_locales = {"en-US", "de-DE"};
  // Runs parallel to prompt_locales: de-DE at position 1 maps to prompt 1, and en-US at position 0
  // maps to prompt 3.
  hp.prompt_indices = {3, 1};
  EXPECT_EQ(prompt_id_for_language(hp, "de-DE"), 1);
  // The whole locale must match; a bare language does not select its regional entry.
  EXPECT_EQ(prompt_id_for_language(hp, "de"), -1);
  // With no auto id set, an empty or null language gives 3, the prompt of en-US.
  EXPECT_EQ(prompt_id_for_language(hp, ""), 3);
  EXPECT_EQ(prompt_id_for_language(hp, nullptr), 3);
  // An auto id takes precedence over that fallback when no language is given.
  hp.prompt_auto_id = 2;
  EXPECT_EQ(prompt_id_for_language(hp, nullptr), 2);
  hp.prompt_auto_id = -1;
  hp.prompt_locales.clear();
  hp.prompt_indices.clear();
  EXPECT_EQ(prompt_id_for_language(hp, nullptr), -1);
}

TEST_F(ParakeetResults, PromptedRunsAndTheirLanguages) {
  testkit::ParakeetFixture f = testkit::parakeet_fixture("ctc");
  f.num_prompts = 4;
  testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr pm;
  // Both models of this test are written to the same folder, hence the separate file names.
  ASSERT_EQ(load_file(b, dir, pm, nullptr, "prompted.gguf"), 0);
  SessionPtr ps = open_session(pm.get());
  const std::vector<float> pcm = tone(8000);
  transcribe_run_params p = run_params();
  p.language = "en-US";
  EXPECT_EQ(run_single(*as_parakeet(ps), *as_parakeet(pm), pcm.data(), 8000, p, nullptr), 0);
  // Capture starts after the accepted run, so the messages checked below come from the refused
  // ones.
  testkit::LogCapture log;
  p.language = "fr-FR";
  EXPECT_EQ(run_single(*as_parakeet(ps), *as_parakeet(pm), pcm.data(), 8000, p, nullptr), 10);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: language \"fr-FR\" not in prompt dictionary"));
  // With an empty dictionary even a run without a language finds no prompt and ends with status
  // 10.
  b.arr_str("stt.parakeet.prompt.dictionary.locales", {});
  b.arr_i32("stt.parakeet.prompt.dictionary.indices", {});
  ModelPtr empty;
  ASSERT_EQ(load_file(b, dir, empty, nullptr, "empty.gguf"), 0);
  SessionPtr es = open_session(empty.get());
  p.language = nullptr;
  EXPECT_EQ(run_single(*as_parakeet(es), *as_parakeet(empty), pcm.data(), 8000, p, nullptr), 10);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: language <null> not in prompt dictionary"));
  // Null and empty are refused alike but logged differently, as <null> and as a pair of quotes, so
  // the log tells them apart.
  p.language = "";
  EXPECT_EQ(run_single(*as_parakeet(es), *as_parakeet(empty), pcm.data(), 8000, p, nullptr), 10);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: language \"\" not in prompt dictionary"));
}

TEST_F(ParakeetResults, BlockMasks) {
  const float inf = -std::numeric_limits<float>::infinity();
  // Chunks of 2 with one chunk to the left, 5 frames of which 4 are valid.
  std::vector<float> m(3 * 2 * 4);
  // Five frames in chunks of 2 make 3 blocks, and each row spans (1 + 1) * 2 = 4 keys. Column c of
  // block b is key 2b - 2 + c, so block 2 column 2 is key 4, past the 4 valid frames. A padded
  // query keeps one open column because a softmax over nothing but minus infinity gives NaN.
  fill_chunked_block_mask(m.data(), 4, 5, 2, 1);
  auto at = [&](int block, int row, int col, int span, int w) {
    return m[static_cast<size_t>((block * w + row) * span + col)];
  };
  EXPECT_EQ(at(0, 0, 0, 4, 2), inf);  // key -2
  EXPECT_EQ(at(0, 0, 2, 4, 2), 0.0f);  // key 0
  EXPECT_EQ(at(1, 1, 0, 4, 2), 0.0f);  // key 0 for query 3
  EXPECT_EQ(at(2, 0, 0, 4, 2), 0.0f);  // padded query 4 keeps column 0
  EXPECT_EQ(at(2, 0, 2, 4, 2), inf);
  // Local window L = 1, R = 1, blocks of 2: S = 4; query q sees q - 1 .. q + 1.
  std::vector<float> l(2 * 2 * 4);
  // The span is L + block + R = 1 + 2 + 1 = 4, and column c of block b is key 2b - 1 + c. For
  // query 3 (block 1, row 1) column 3 is key 4: inside q + R, but past the last valid frame 3.
  fill_local_block_mask(l.data(), 4, 4, 2, 1, 1);
  auto lat = [&](int block, int row, int col) { return l[static_cast<size_t>((block * 2 + row) * 4 + col)]; };
  EXPECT_EQ(lat(0, 0, 0), inf);   // key -1
  EXPECT_EQ(lat(0, 0, 1), 0.0f);  // key 0
  EXPECT_EQ(lat(0, 0, 2), 0.0f);  // key 1
  EXPECT_EQ(lat(0, 0, 3), inf);   // key 2 beyond q + R
  EXPECT_EQ(lat(1, 1, 3), inf);   // key 4 beyond the valid length
  EXPECT_EQ(lat(1, 1, 2), 0.0f);  // key 3
}

}  // namespace
