// The Granite prompt in both forms, the generation budget, and the
// transcript tags (end times and speaker turns).
#include "arch/granite/tests/granite_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cmath>

namespace {

using namespace granite_test;
using transcribe::granite::build_prompt;
using transcribe::ResultSegment;
using transcribe::ResultSpeakerSegment;
using transcribe::ResultWord;
using Ids = std::vector<int32_t>;

// The tests change the variant, capabilities, template and token ids of the model directly. Each
// test gets its own fixture object and loads its own model, so these edits do not reach the next
// test.
class GranitePrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    init_cpu_backends();
    // A fatal failure here makes the framework skip the test body, so no test runs with m_ still
    // null.
    ASSERT_EQ(load_file(testkit::granite_gguf(), dir_, model_), 0);
    m_ = as_granite(model_);
  }
  // Expected ids come from the model's own tokenizer, so the tests state prompts as text. The
  // check is non-fatal because a fatal one cannot be used in a function that returns a value.
  Ids enc(const std::string& text) const {
    Ids ids;
    EXPECT_EQ(m_->tokenizer_.encode(text, ids), 0);
    return ids;
  }
  static Ids cat(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Role and end tokens are placed by id and the text between them is encoded piece by piece.
  // Encoding a joined string could merge characters across a border and give other ids.
  Ids chat_prefix(const std::string& system) const {
    const auto& c = m_->chat;
    return cat({{c.start_of_role_id}, enc("system"), {c.end_of_role_id}, enc(system), {c.end_of_text_id}, enc("\n"),
                {c.start_of_role_id}, enc("user"), {c.end_of_role_id}});
  }
  // This closes the user turn that chat_prefix left open and opens the assistant turn, so that
  // generation continues as the answer.
  Ids chat_suffix(const std::string& task) const {
    const auto& c = m_->chat;
    return cat({enc(task), {c.end_of_text_id}, enc("\n"), {c.start_of_role_id}, enc("assistant"), {c.end_of_role_id}});
  }
  transcribe_status prompt(const transcribe_run_params* p, Ids& prefix, Ids& suffix, int budget = 100) const {
    // Tests reuse the same two vectors for many prompts; clearing them here keeps ids of an
    // earlier prompt out of the comparison.
    prefix.clear();
    suffix.clear();
    return build_prompt(*m_, p, budget, prefix, suffix);
  }

  // Members are destroyed in reverse order, so the model goes before the folder that holds its
  // file. Keep the folder declared first.
  testkit::TempFolder dir_;
  ModelPtr model_;
  // Points into the object held by model_ and owns nothing, so it is valid only as long as model_
  // is.
  GraniteModel* m_ = nullptr;
};

constexpr const char* kDefaultSystem =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";
constexpr const char* kPlusSystem =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You are a "
    "helpful AI assistant";
constexpr const char* kDefaultTask = "can you transcribe the speech into a written format?";

TEST_F(GranitePrompt, ChatFormPerVariant) {
  // The length pins the literal, so a slip while editing or rewrapping it is noticed here and not
  // as an unexplained token mismatch.
  EXPECT_EQ(std::string(kPlusSystem).size(), 133u);
  // The first name stands for the default wording. The plus variant differs in the system text and
  // in a leading blank before the task, which is part of the expected prompt.
  const struct {
    const char* variant;
    const char* system;
    std::string task;
  } cases[] = {{"granite-speech", kDefaultSystem, kDefaultTask},
               {"granite-speech-4.1-2b", kDefaultSystem,
                "transcribe the speech with proper punctuation and capitalization."},
               {"granite-speech-4.1-2b-plus", kPlusSystem, std::string(" ") + kDefaultTask}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    m_->variant = c.variant;
    Ids prefix, suffix;
    ASSERT_EQ(prompt(nullptr, prefix, suffix), 0);
    EXPECT_EQ(prefix, chat_prefix(c.system));
    EXPECT_EQ(suffix, chat_suffix(c.task));
  }
}

TEST_F(GranitePrompt, PlainFormWhenTheTemplateOrARoleTokenIsMissing) {
  // The loop overwrites the template in the model, so the last case, which tests the missing token
  // alone, needs this copy to put the real one back.
  const std::string good = m_->chat_template;
  // Each case breaks one condition. The short one is 16 characters, one less than the full marker
  // of 17; the 40 x's are long enough but contain no marker.
  const struct {
    const char* name;
    std::string tmpl;
    bool drop_end_role;
  } cases[] = {{"empty", "", false},
               {"short", "<|start_of_role|", false},
               {"no role marker", std::string(40, 'x'), false},
               {"no end-of-role token", good, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_->chat_template = c.tmpl;
    const int32_t saved = m_->chat.end_of_role_id;
    // An id of -1 marks a token the vocabulary lacks; a good template alone is then not enough for
    // the chat form.
    if (c.drop_end_role) m_->chat.end_of_role_id = -1;
    Ids prefix, suffix;
    ASSERT_EQ(prompt(nullptr, prefix, suffix), 0);
    EXPECT_EQ(prefix, enc("USER: "));
    EXPECT_EQ(suffix, enc(std::string(kDefaultTask) + "\n ASSISTANT:"));
    // The real id is put back so that a later case would fail only for its own reason.
    m_->chat.end_of_role_id = saved;
  }
}

TEST_F(GranitePrompt, TasksAndTheirRefusals) {
  transcribe_run_params p = run_params();
  Ids prefix, suffix;
  testkit::LogCapture log;
  p.task = 1;
  // The code is matched without regard to case, and the prompt carries the language name, not the
  // code.
  p.target_language = "ZH-CN";
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix("translate the speech to Mandarin."));
  p.target_language = "pt-br";
  // An unknown target is refused instead of being passed into the prompt as it stands, and a
  // missing one is refused with its own message.
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
  EXPECT_TRUE(log.has(3, "granite: target_language 'pt-br' is not advertised"));
  p.target_language = nullptr;
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
  EXPECT_TRUE(log.has(3, "granite: translate task requires --target-language"));

  const std::string timestamps =
      " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in centiseconds, "
      "e.g. hello [T:45] world [T:82]";
  const std::string speakers =
      " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
      "before speaker turns.";
  EXPECT_EQ(timestamps.size(), 141u);
  EXPECT_EQ(speakers.size(), 126u);
  // Starting from fresh parameters drops the translation task and its language, which would
  // otherwise still decide the prompt.
  p = run_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix(kDefaultTask));  // no word-time capability
  // The same parameters give the default task before this line and the timestamp task after it: a
  // word-time request without the capability is ignored and not an error.
  m_->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix(timestamps));
  m_->features |= transcribe::feature_bit(TRANSCRIBE_FEATURE_DIARIZATION);
  p.diarize = 2;
  // Speaker turns and word times each need their own task sentence, so asking for both is refused
  // rather than letting one win. Once timestamps are cleared the speaker prompt is built.
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
  EXPECT_TRUE(log.has(3, "granite: diarize=ON and timestamps=word are mutually exclusive tasks"));
  p.timestamps = 0;
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix(speakers));
}

TEST_F(GranitePrompt, KeywordsPerVariantAndTask) {
  const char* terms[] = {"alpha", "beta"};
  transcribe_run_params p = run_params();
  p.vocabulary = terms;
  p.n_vocabulary = 2;
  Ids prefix, suffix;
  testkit::LogCapture log;
  m_->variant = "granite-speech-4.1-2b-plus";
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  // With keywords the plus variant changes the task sentence itself, to a capital "Can", while
  // other names only get the keyword list appended.
  EXPECT_EQ(suffix, chat_suffix(" Can you transcribe the speech into a written format? Keywords: alpha, beta"));
  m_->variant = "other";
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix(std::string(kDefaultTask) + " Keywords: alpha, beta"));
  // Starting at -1 shows whether the count was written at all. It covers the keyword part alone,
  // without the task sentence before it.
  int64_t n_tokens = -1;
  // This call bypasses the prompt helper, which lacks the count argument, so the vectors have to
  // be cleared by hand.
  prefix.clear();
  suffix.clear();
  ASSERT_EQ(build_prompt(*m_, &p, 100, prefix, suffix, &n_tokens), 0);
  EXPECT_EQ(n_tokens, static_cast<int64_t>(enc(" Keywords: alpha, beta").size()));

  p.task = 1;
  p.target_language = "de";
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  // Here the terms are left out with a warning and the prompt is still built; the 4.1-2b variant
  // below keeps them in a translation.
  EXPECT_EQ(suffix, chat_suffix("translate the speech to German."));
  EXPECT_TRUE(log.has(2, "granite: vocabulary is not supported with translation on this variant; ignoring 2 term(s)"));
  m_->variant = "granite-speech-4.1-2b";
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_EQ(suffix, chat_suffix("translate the speech to German. Keywords: alpha, beta"));

  p.task = 0;
  m_->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  // Keywords under word times are also no error: the call succeeds and a warning says that they do
  // not apply.
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  EXPECT_TRUE(log.has(2, "granite: vocabulary applies to plain transcription only")) << log.dump();
  p.timestamps = 0;
  const char* control[] = {"<|pad|>"};
  p.vocabulary = control;
  p.n_vocabulary = 1;
  // A term that spells a control token fails the whole prompt, unlike terms that merely do not
  // apply.
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
}

TEST_F(GranitePrompt, TranscriptPrefix) {
  transcribe_run_params p = run_params();
  p.prefix = "Hi there";
  Ids prefix, suffix;
  ASSERT_EQ(prompt(&p, prefix, suffix), 0);
  // The prefix stands after the assistant role, as if the model had already said it, so decoding
  // goes on from there.
  EXPECT_EQ(suffix, cat({chat_suffix(kDefaultTask), enc("Hi there")}));
  testkit::LogCapture log;
  p.task = 1;
  p.target_language = "fr";
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
  EXPECT_TRUE(log.has(3, "granite: a transcript prefix is supported in plain transcription only"));
  p.task = 0;
  p.prefix = "<|pad|>";
  // The prefix is caller text as well, so control token text in it is refused just as in keywords.
  EXPECT_EQ(prompt(&p, prefix, suffix), 1);
}

TEST_F(GranitePrompt, TokenBudget) {
  using transcribe::granite::token_budget;
  // 25 audio tokens of 80 ms are 2000 ms, for which the budget is 24. Word times raise it
  // threefold to 72, but only when the model has that capability.
  m_->budget.ms_per_audio_token = 80.0;
  EXPECT_EQ(token_budget(*m_, nullptr, 0), 0);
  EXPECT_EQ(token_budget(*m_, nullptr, 25), 24);
  transcribe_run_params p = run_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(token_budget(*m_, &p, 25), 24);  // no word-time capability
  m_->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(token_budget(*m_, &p, 25), 72);
  // Without a duration per token no time can be worked out, and the budget is then the audio token
  // count itself, 25.
  m_->budget.ms_per_audio_token = 0.0;
  EXPECT_EQ(token_budget(*m_, nullptr, 25), 25);
}

TEST(GraniteLanguageName, Codes) {
  using transcribe::granite::language_name;
  EXPECT_STREQ(language_name("ZH-CN"), "Mandarin");
  // Two-letter and longer codes as well as the plain name lead to one name. Codes without an
  // entry, empty strings and null give null, which callers must check before use.
  EXPECT_STREQ(language_name("ger"), "German");
  EXPECT_STREQ(language_name("English"), "English");
  EXPECT_EQ(language_name("pt-br"), nullptr);
  EXPECT_EQ(language_name(""), nullptr);
  EXPECT_EQ(language_name(nullptr), nullptr);
}

// Holds just the fields under test, in milliseconds, and compares them together, so whole word
// lists can be checked in one expectation.
struct Word {
  std::string text;
  int64_t t0, t1;
  bool operator==(const Word&) const = default;
};

// Runs the parser and reduces its words to the short form above. The joined text and the segments
// are handed out only when the caller passes a place for them.
std::vector<Word> words_of(const std::string& text, int64_t duration, std::string* joined = nullptr,
                           std::vector<ResultSegment>* segs = nullptr) {
  std::vector<ResultWord> words;
  std::vector<ResultSegment> segments;
  const std::string j = transcribe::granite::parse_word_tags(text, duration, words, segments);
  if (joined != nullptr) *joined = j;
  if (segs != nullptr) *segs = segments;
  std::vector<Word> out;
  for (const auto& w : words) out.push_back({w.text, w.t0_ms, w.t1_ms});
  return out;
}

TEST(GraniteTranscript, WordTags) {
  std::string joined;
  std::vector<ResultSegment> segs;
  EXPECT_EQ(words_of("hello [T:45] world [T:82]", 1000, &joined, &segs),
            (std::vector<Word>{{"hello", 0, 450}, {"world", 450, 820}}));
  EXPECT_EQ(joined, "hello world");
  ASSERT_EQ(segs.size(), 1u);
  // The last tag, 82 centiseconds, sets the end of the segment; the longer duration of 1000 ms is
  // not used because no untagged word follows.
  EXPECT_EQ(segs[0].t1_ms, 820);
  EXPECT_EQ(segs[0].n_words, 2);
  // Tags wrap at 1000 centiseconds: after 950 a 20 is smaller, so it is read as 1020 and gives
  // 10200 ms. An untagged tail ends at the duration, but never before its start: with 500 ms of
  // audio it stays at 900 to 900.
  const struct {
    const char* text;
    int64_t duration;
    std::vector<Word> words;
  } cases[] = {
      {"a [T:950] b [T:20]", 0, {{"a", 0, 9500}, {"b", 9500, 10200}}},           // one wrap
      {"a [T: 45 ] b", 1000, {{"a", 0, 450}, {"b", 450, 1000}}},                   // blanks inside; tail to the end
      {"a [T:90] b", 500, {{"a", 0, 900}, {"b", 900, 900}}},                       // tail past the duration
      {"a [T:10] _ [T:20] b [T:30]", 0, {{"a", 0, 100}, {"b", 200, 300}}},        // "_" dropped, time advances
      {"a [T:] b [T:4x] c", 700, {}},                                             // malformed tags: no words
      {"a [T:99999999999] b", 700, {}},                                           // beyond 32 bits: no words
      {"plain text", 700, {}},                                                    // no tag at all
      {"", 700, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(words_of(c.text, c.duration), c.words) << c.text;
}

TEST(GraniteTranscript, SpeakerTurns) {
  std::vector<ResultSegment> segs;
  std::vector<ResultSpeakerSegment> speakers;
  std::string text;
  using transcribe::granite::postprocess;
  ASSERT_TRUE(postprocess("[Speaker 1]: hi there [Speaker 2]: yes", segs, speakers, text));
  EXPECT_EQ(text, "hi there yes");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].text, "hi there");
  EXPECT_EQ(segs[0].speaker_id, 1);
  EXPECT_EQ(segs[1].speaker_id, 2);
  ASSERT_EQ(speakers.size(), 2u);
  // The text tells who speaks but not how sure or when, so the probability is NaN and the end time
  // stays 0.
  EXPECT_TRUE(std::isnan(speakers[1].p));
  EXPECT_EQ(speakers[1].t1_ms, 0);

  // Zero and x are no valid speaker numbers, so those tags stay in the text. Words before the
  // first valid tag get speaker id 0, and a tag at the very end opens an empty segment.
  ASSERT_TRUE(postprocess("before [Speaker 0] [Speaker x] [Speaker 3]:", segs, speakers, text));
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].speaker_id, 0);
  EXPECT_EQ(segs[0].text, "before [Speaker 0] [Speaker x]");
  EXPECT_EQ(segs[1].text, "");
  EXPECT_EQ(segs[1].speaker_id, 3);
  // Only the turn of speaker 3 is listed; the untagged lead has no speaker entry. The count also
  // shows that the two entries of the call before were replaced.
  EXPECT_EQ(speakers.size(), 1u);
  EXPECT_EQ(text, "before [Speaker 0] [Speaker x]");
  // The list is emptied first so that the check after the call shows that a failed parse adds no
  // segment. The number is beyond 32 bits and therefore no tag.
  segs.clear();
  EXPECT_FALSE(postprocess("no tags [Speaker 99999999999]", segs, speakers, text));
  EXPECT_TRUE(segs.empty());
}

TEST_F(GranitePrompt, FinishResultFallsBackToOnePlainSegment) {
  m_->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  transcribe_run_params p = run_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  transcribe::UtteranceResult r;
  // Both tags are well formed but no word stands before them, so there is nothing to time. The
  // text is kept whole, tags included, over the full 900 ms.
  transcribe::granite::finish_result_batch(*m_, &p, "[T:12] [T:30]", 900, r);
  EXPECT_EQ(r.timestamp_kind, 0);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t1_ms, 900);
  EXPECT_EQ(r.text, "[T:12] [T:30]");
  // A fresh result keeps fields of the fallback case from leaking into this one, where a single
  // tagged word is enough for word times.
  transcribe::UtteranceResult w;
  transcribe::granite::finish_result_batch(*m_, &p, "x [T:12]", 900, w);
  EXPECT_EQ(w.timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
  EXPECT_EQ(w.raw_text, "x [T:12]");
  EXPECT_EQ(w.text, "x");
}

// Text whose tags are all malformed has no times: both finish functions keep
// it whole as one plain segment over the audio, kind 0.
TEST_F(GranitePrompt, FinishWithoutValidTagsIsPlainText) {
  m_->caps.max_timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
  transcribe_run_params p = run_params();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  const std::string text = "a [T:] b [T:4x] c";
  transcribe::UtteranceResult r;
  transcribe::granite::finish_result_batch(*m_, &p, text, 700, r);
  transcribe_session s;
  transcribe::granite::finish_result(*m_, &p, text, 700, s);
  // The two results are different types with the same field names, so a generic lambda checks
  // both. The fatal check on the size leaves only the lambda, in time to avoid reading a segment
  // that is not there.
  const auto check = [&](const auto& out, const char* which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(out.timestamp_kind, 0);
    EXPECT_EQ(out.text, text);
    EXPECT_TRUE(out.words.empty());
    ASSERT_EQ(out.segments.size(), 1u);
    EXPECT_EQ(out.segments[0].text, text);
    EXPECT_EQ(out.segments[0].t0_ms, 0);
    EXPECT_EQ(out.segments[0].t1_ms, 700);
  };
  check(r, "batch");
  check(s, "session");
}

}  // namespace
