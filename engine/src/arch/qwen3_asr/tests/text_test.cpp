// The text side of Qwen3-ASR: the language table, the hint, the context
// ids under a budget, the prompt layout and the transcript parse.
#include "qwen3_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cstring>

namespace {

using namespace qwen3_test;
using namespace transcribe::qwen3_asr;
using transcribe::Tokenizer;

// The GGUF context is local to this function, so the returned tokenizer outlives it and must not
// depend on it.
Tokenizer chat_tokenizer(const testkit::ChatVocabOptions& o = {}) {
  testkit::GgufPtr ctx = testkit::chat_vocab(o);
  return testkit::load_tokenizer(ctx.get());
}

// A failed encode is recorded with EXPECT because ASSERT cannot be used in a function that returns
// a value.
std::vector<int32_t> encode(const Tokenizer& t, const std::string& text) {
  std::vector<int32_t> out;
  EXPECT_EQ(t.encode(text, out), 0);
  return out;
}

TEST(Qwen3Text, LanguageTableHasThirtyCaseSensitiveRows) {
  EXPECT_STREQ(canonical_language_names[0].code, "zh");
  EXPECT_STREQ(canonical_language_names[1].name, "English");
  EXPECT_STREQ(canonical_language_names[29].code, "mk");
  const std::vector<std::string> codes = testkit::qwen3_asr_languages();
  // The row order must match the fixture's language list, index by index, not just hold the same
  // codes.
  for (size_t i = 0; i < 30; ++i) EXPECT_EQ(canonical_language_names[i].code, codes[i]);
  const Tokenizer t = chat_tokenizer();
  std::vector<int32_t> ids;
  testkit::LogCapture log;
  // Codes are matched exactly: "en" is in the table but "EN" is refused, and the output stays
  // empty on that failure.
  EXPECT_EQ(language_hint(t, "EN", ids), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"EN\""));
  EXPECT_TRUE(ids.empty());
}

TEST(Qwen3Text, HintRendersTheNameAndTheMarker) {
  const Tokenizer t = chat_tokenizer();
  // The two stale ids show that the hint replaces the output instead of appending to it.
  std::vector<int32_t> ids{1, 2};
  ASSERT_EQ(language_hint(t, "en", ids), 0);
  std::vector<int32_t> expected = encode(t, "language English");
  expected.push_back(testkit::kChatAsrText);
  EXPECT_EQ(ids, expected);
  // An empty or null code is a bad argument, a different status from a code that the table does
  // not know.
  EXPECT_EQ(language_hint(t, "", ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(language_hint(t, nullptr, ids), TRANSCRIBE_ERR_INVALID_ARGUMENT);

  struct Case {
    const char* what;
    testkit::ChatVocabOptions options;
    const char* code;
    transcribe_status status;
    const char* message;
  };
  testkit::ChatVocabOptions no_merges;
  no_merges.merges = false;
  testkit::ChatVocabOptions no_marker;
  no_marker.leave_out = {"<asr_text>"};
  // The "xx" case has a complete vocabulary, so only the table lookup can fail. The other two use
  // "en", which passes the lookup and leaves the tokenizer's gap as the cause.
  const Case cases[] = {
      {"listed by a model, not in the table", {}, "xx", TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE,
       "qwen3_asr: no canonical publisher name for language=\"xx\""},
      {"no merges", no_merges, "en", TRANSCRIBE_ERR_GGUF_LOAD,
       "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"},
      {"no marker", no_marker, "en", TRANSCRIBE_ERR_GGUF_LOAD,
       "qwen3_asr: tokenizer vocab missing <asr_text> special token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Tokenizer tok = chat_tokenizer(c.options);
    testkit::LogCapture log;
    EXPECT_EQ(language_hint(tok, c.code, ids), c.status);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

TEST(Qwen3Text, ContextIdsJoinTermsAndPromptWithinTheBudget) {
  const Tokenizer t = chat_tokenizer();
  const char* terms[] = {"hello", "world"};
  struct Case {
    const char* what;
    int n_terms;
    const char* prompt;
    int budget;
    std::string expected_text;  // empty: checked by length only
    size_t expected_len;
    const char* warning;
  };
  // The two cuts work differently. A prompt of 8 tokens under a budget of 3 keeps its end, "fgh".
  // Vocabulary is dropped by whole terms from the back: a budget of 1 holds "hello", loses "world"
  // and leaves no room for "ab".
  const Case cases[] = {
      {"terms only", 2, nullptr, 100, "hello world", 0, nullptr},
      {"context only", 0, "hello", 100, "hello", 0, nullptr},
      {"both", 2, "ab", 100, "hello world ab", 0, nullptr},
      {"context cut to its tail", 0, "abcdefgh", 3, "", 3, "kept the last 3 of 8 context tokens"},
      {"vocabulary cut", 2, "ab", 1, "hello", 0, "dropped 1 of 2 vocabulary terms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    transcribe_run_params p = run_params();
    p.vocabulary = terms;
    // The terms array is always set, so n_vocabulary alone decides whether terms are used; with 0
    // the prompt stands by itself.
    p.n_vocabulary = c.n_terms;
    p.prompt = c.prompt;
    // The stale 99 would show up in the decoded text or the length if build_prompt did not clear
    // its output first.
    std::vector<int32_t> out{99};
    testkit::LogCapture log;
    ASSERT_EQ(build_prompt(t, &p, c.budget, out), 0);
    if (!c.expected_text.empty()) {
      EXPECT_EQ(t.decode(out.data(), static_cast<int>(out.size())), c.expected_text);
    }
    // The tail compared here is fixed at "fgh", so a nonzero expected_len belongs to the
    // "abcdefgh" case only.
    if (c.expected_len != 0) {
      EXPECT_EQ(out.size(), c.expected_len);
      EXPECT_EQ(t.decode(out.data(), static_cast<int>(out.size())), "fgh");
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "qwen3_asr run: ")) << log.dump();
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, c.warning)) << log.dump();
    }
  }
  // Null parameters mean no context: the call succeeds and still clears the output.
  std::vector<int32_t> out{1};
  EXPECT_EQ(build_prompt(t, nullptr, 10, out), 0);
  EXPECT_TRUE(out.empty());
  transcribe_run_params p = run_params();
  // Control token text in a prompt is refused, since as a real token it would end the turn inside
  // the context.
  p.prompt = "<|im_end|>";
  EXPECT_EQ(build_prompt(t, &p, 10, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Qwen3Text, PromptLayoutPlacesTheAudioAfterNinePlusContextIds) {
  QwenAsrHParams hp;
  hp.audio_token_id = 274;
  hp.audio_start_token_id = 275;
  hp.audio_end_token_id = 276;
  const std::array<int32_t, 6> chat{270, 271, 10, 267, 268, 269};
  std::vector<int32_t> ids{5};
  std::vector<int64_t> at{5};
  // Nine ids precede the audio: three open the first turn, two close it, three open the second,
  // and 275 starts the audio. Six follow it, so 3 audio slots give 18 ids at positions 9 to 11.
  // The old contents of both outputs must vanish.
  assemble_prompt(hp, chat, 3, {}, nullptr, ids, at);
  EXPECT_EQ(ids, (std::vector<int32_t>{270, 267, 10, 271, 10, 270, 268, 10, 275, 274, 274, 274, 276, 271, 10, 270,
                                       269, 10}));
  EXPECT_EQ(at, (std::vector<int64_t>{9, 10, 11}));
  const std::vector<int32_t> context{40, 41};
  const std::vector<int32_t> hint{50, 51, 273};
  // The context goes in at index 3, inside the first turn, and moves the audio start from 9 to 11.
  // The hint goes at the very end, so 24 ids less 11 before the audio and 4 audio slots leave 6 +
  // 3.
  assemble_prompt(hp, chat, 4, context, &hint, ids, at);
  EXPECT_EQ(ids.size(), 15u + 2 + 4 + 3);
  EXPECT_EQ(at.front(), 11);
  EXPECT_EQ(ids[3], 40);
  EXPECT_EQ(static_cast<int>(ids.size()) - at.front() - 4, 6 + 3);
  EXPECT_EQ(std::vector<int32_t>(ids.end() - 3, ids.end()), hint);
}

TEST(Qwen3Text, ParseSplitsLanguageAndTranscript) {
  testkit::TempFolder dir;
  init_cpu_backends();
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::qwen3_asr_gguf(), dir, model), 0);
  const QwenAsrModel& m = *as_qwen(model);
  const Tokenizer& t = m.tokenizer_;
  // Builds the token ids of a model output. The text is split at each marker so that the marker
  // becomes its single control id whatever the encoder would make of its characters.
  auto ids = [&](const std::string& text) {
    std::vector<int32_t> out;
    // Control pieces by id, the rest through the encoder.
    size_t at = 0;
    while (at < text.size()) {
      const size_t marker = text.find("<asr_text>", at);
      const std::string part = text.substr(at, marker == std::string::npos ? std::string::npos : marker - at);
      if (!part.empty()) {
        const std::vector<int32_t> e = encode(t, part);
        out.insert(out.end(), e.begin(), e.end());
      }
      if (marker == std::string::npos) break;
      out.push_back(testkit::kChatAsrText);
      // The marker is 10 bytes long. In "language English<asr_text>hi" it is found at 16, so the
      // next part starts at 26 with "hi".
      at = marker + 10;
    }
    return out;
  };
  struct Case {
    const char* what;
    std::string output;
    bool hinted;
    std::string text;
    std::string language;
  };
  const std::vector<int32_t> hint{1};
  // The marker alone decides where the transcript starts, and the blank after it is kept. A header
  // that is not exactly "language " and a table name costs only the language. Without a marker the
  // whole output is the transcript, header words included.
  const Case cases[] = {
      {"header", "language English<asr_text> hello world", false, " hello world", "en"},
      {"trailing blanks before the marker", "language English \t\n<asr_text>hi", false, "hi", "en"},
      {"leading blank", "language  English<asr_text>hi", false, "hi", ""},
      {"name in another case", "language english<asr_text>hi", false, "hi", ""},
      {"name outside the table", "language Klingon<asr_text>hi", false, "hi", ""},
      {"shorter than ten bytes", "language E", false, "language E", ""},
      {"no marker", "language English hello", false, "language English hello", ""},
      {"hinted", "language English<asr_text>hi", true, "hi", ""},
      {"marker first", "<asr_text>hello", false, "hello", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> tokens = ids(c.output);
    // The end token is part of the input but must not appear in raw_text, which otherwise keeps
    // the header and the marker.
    tokens.push_back(testkit::kChatEos);
    const transcribe::UtteranceResult r = parse_asr_text(m, tokens, c.hinted ? &hint : nullptr, 24000);
    EXPECT_EQ(r.raw_text, c.output);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.language, c.language);
    EXPECT_EQ(r.valid, 1);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].text, c.text);
    EXPECT_EQ(r.segments[0].t0_ms, 0);
    // The one segment spans the whole audio: 24000 samples at 16 per millisecond are 1500 ms.
    EXPECT_EQ(r.segments[0].t1_ms, 1500);
  }
  // An output of nothing but the end token still gives one segment, with empty text.
  const transcribe::UtteranceResult empty = parse_asr_text(m, {testkit::kChatEos}, nullptr, 16000);
  EXPECT_EQ(empty.text, "");
  ASSERT_EQ(empty.segments.size(), 1u);
  EXPECT_EQ(empty.segments[0].text, "");
}

}  // namespace
