// MOSS host tables: placeholder counts, the audio span with its time
// markers, the prompt layout, the hotword block, and the transcript parser
// with its time-marker and speaker-tag readers.
#include "moss_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/tokenizer_fixtures.hpp"

#include <cmath>

namespace {

using namespace moss_test;
using transcribe::moss::MossHParams;
using transcribe::ResultSegment;
using transcribe::ResultSpeakerSegment;

constexpr int32_t A = 9000;  // placeholder id of the tables

// Builds only the parameters that the span and prompt functions need. The digit ids are 100 to
// 109, far from the placeholder id, which lets render tell them apart. A marker is due after rate
// x every placeholders: 12.5 x 2 = 25.
MossHParams span_params(float rate, int32_t every, bool markers = true) {
  MossHParams hp;
  hp.audio_token_id = A;
  hp.audio_tokens_per_second = rate;
  hp.time_marker_every_seconds = every;
  hp.enable_time_marker = markers;
  for (int i = 0; i < 10; ++i) hp.digit_tokens.push_back(100 + i);
  hp.hop_length = 160;
  hp.audio_merge_size = 4;
  return hp;
}

// "25A" for 25 placeholders, "<12>" for the digit ids of 12.
std::string render(const std::vector<int32_t>& ids) {
  std::string out;
  int run = 0;
  std::string digits;
  // Writes the pending group. A change of kind flushes first, so a placeholder count and digits
  // are not pending together and the order of the two checks doesn't matter.
  auto flush = [&] {
    if (run > 0) out += std::to_string(run) + "A ";
    if (!digits.empty()) out += "<" + digits + "> ";
    run = 0;
    digits.clear();
  };
  for (int32_t id : ids) {
    if (id == A) {
      if (!digits.empty()) flush();
      ++run;
    } else {
      if (run > 0) flush();
      // Turns a digit id back into its character, for example 102 into '2'. It holds only for the
      // ids span_params hands out.
      digits += static_cast<char>('0' + (id - 100));
    }
  }
  // The last group has no change of kind after it, so it is written here.
  flush();
  // Each group ends in a space and the last one is dropped. An empty span has none, and pop_back
  // on an empty string is undefined.
  if (!out.empty()) out.pop_back();
  return out;
}

// The count is rounded up to begun blocks of 1280 samples: 16000 / 1280 = 12.5 gives 13, and one
// sample past a block gives 2. Zero and negative lengths give 0.
TEST(MossPrompt, PlaceholderCounts) {
  const MossHParams hp = span_params(12.5f, 2);
  EXPECT_EQ(transcribe::moss::audio_tokens(16000, hp), 13);
  EXPECT_EQ(transcribe::moss::audio_tokens(480000, hp), 375);
  EXPECT_EQ(transcribe::moss::audio_tokens(1280, hp), 1);
  EXPECT_EQ(transcribe::moss::audio_tokens(1281, hp), 2);
  EXPECT_EQ(transcribe::moss::audio_tokens(0, hp), 0);
  EXPECT_EQ(transcribe::moss::audio_tokens(-5, hp), 0);
}

TEST(MossPrompt, SpansWithTimeMarkers) {
  std::string marks_of_five;
  // The period 12.5 x 5 = 62.5 is cut to 62, so 1000 placeholders hold 16 periods and leave 8. The
  // markers 5 to 80 take 1 + 15 x 2 = 31 digits, hence the length of 1031.
  for (int k = 1; k <= 16; ++k) marks_of_five += "62A <" + std::to_string(5 * k) + "> ";
  marks_of_five += "8A";
  std::string marks_of_one;
  // Here 12.5 is cut to 12: ten periods use 120 of the 125 placeholders and leave 5. Markers 1 to
  // 10 take 11 digits, which gives 136.
  for (int k = 1; k <= 10; ++k) marks_of_one += "12A <" + std::to_string(k) + "> ";
  marks_of_one += "5A";
  // A marker follows only a completed period, so 24 placeholders have none and 25 end in one. A
  // period below one placeholder or a non-positive interval turns markers off instead of dividing
  // by zero or looping.
  const struct {
    int n_audio;
    int every;
    float rate;
    bool markers;
    std::string span;
    size_t length;
  } rows[] = {
      {60, 2, 12.5f, true, "25A <2> 25A <4> 10A", 62},
      {24, 2, 12.5f, true, "24A", 24},
      {25, 2, 12.5f, true, "25A <2>", 26},
      {125, 1, 12.5f, true, marks_of_one, 136},
      {1000, 5, 12.5f, true, marks_of_five, 1031},
      {60, 2, 12.5f, false, "60A", 60},     // markers off
      {60, 0, 12.5f, true, "60A", 60},      // no period
      {60, -3, 12.5f, true, "60A", 60},
      {60, 1, 0.5f, true, "60A", 60},       // c x rate below 1
      {10, 2, 12.5f, true, "10A", 10},      // shorter than one period
      {0, 2, 12.5f, true, "", 0},
      {-4, 2, 12.5f, true, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n_audio);
    const MossHParams hp = span_params(row.rate, row.every, row.markers);
    std::vector<int32_t> ids;
    std::vector<int32_t> positions;
    transcribe::moss::audio_span_with_time_markers(hp, row.n_audio, ids, positions);
    EXPECT_EQ(render(ids), row.span);
    EXPECT_EQ(ids.size(), row.length);
    // There is one position per placeholder, none for digits, and an empty list for a negative
    // count. The check is fatal because the loop below indexes with these values.
    ASSERT_EQ(positions.size(), static_cast<size_t>(std::max(row.n_audio, 0)));
    for (int32_t p : positions) EXPECT_EQ(ids[static_cast<size_t>(p)], A);
  }
  // Many-digit markers, most significant first.
  const MossHParams hp = span_params(1.0f, 125);
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;
  transcribe::moss::audio_span_with_time_markers(hp, 250, ids, positions);
  // The digits of 125 appear as 1, 2, 5, and the second marker closes the span because 250 is
  // exactly two periods.
  EXPECT_EQ(render(ids), "125A <125> 125A <250>");
}

TEST(MossPrompt, PromptLayoutAndPositions) {
  MossHParams hp = span_params(2.0f, 1);
  hp.prompt_prefix_tokens = {1, 2, 3};
  hp.prompt_suffix_tokens = {7, 8};
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;
  // The period is 2 x 1 = 2 placeholders, so five of them take a marker after the second and the
  // fourth. Positions index the whole prompt: they start at 3, behind the prefix, and skip the
  // digits at 5 and 8.
  transcribe::moss::build_prompt(hp, 5, ids, positions, nullptr);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, A, A, 101, A, A, 102, A, 7, 8}));
  EXPECT_EQ(positions, (std::vector<int32_t>{3, 4, 6, 7, 9}));
  const std::vector<int32_t> block = {42, 43, 44};
  // A given block takes the place of the suffix and is not added to it. The vectors still hold the
  // previous prompt, so this also checks that build_prompt replaces their contents.
  transcribe::moss::build_prompt(hp, 2, ids, positions, &block);
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, A, A, 101, 42, 43, 44}));
  EXPECT_EQ(positions, (std::vector<int32_t>{3, 4}));
  hp.enable_time_marker = false;
  transcribe::moss::build_prompt(hp, 3, ids, positions, nullptr);
  EXPECT_EQ(positions, (std::vector<int32_t>{3, 4, 5}));
}

class MossHotwords : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
  // Copies the pointers into the fixture because the parameters only refer to the list. The next
  // call overwrites that storage, so only the parameters returned last may be used.
  transcribe_run_params terms(const std::vector<const char*>& list) {
    list_ = list;
    transcribe_run_params p = run_params();
    p.vocabulary = list_.data();
    p.n_vocabulary = static_cast<int32_t>(list_.size());
    return p;
  }
  std::vector<const char*> list_;
};

TEST_F(MossHotwords, BlockReplacesTheInstructionAndKeepsTheBudget) {
  testkit::TempFolder dir;
  testkit::MossFixture f;
  f.instruction = true;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moss_gguf(f), dir, model), 0);
  MossModel& m = *as_moss(model);
  std::vector<int32_t> block;
  // Starts at -1 so that the expected 0 must have been written by the call.
  int64_t count = -1;

  // No terms, or only empty ones: the plain suffix.
  transcribe_run_params none = terms({"", ""});
  ASSERT_EQ(transcribe::moss::hotwords_prompt(m, &none, 100, block, count), 0);
  EXPECT_EQ(block, testkit::moss_suffix(f));
  EXPECT_EQ(count, 0);

  transcribe_run_params p = terms({"hello", "world"});
  ASSERT_EQ(transcribe::moss::hotwords_prompt(m, &p, 100, block, count), 0);
  std::vector<int32_t> text;
  // The instruction, the list prefix and the joined terms are encoded as one string. Encoding them
  // separately could give other tokens at the seams.
  ASSERT_EQ(m.tokenizer_.encode("hello world Hotwords: hello, world", text), 0);
  std::vector<int32_t> want = testkit::moss_instruction_head();
  want.insert(want.end(), text.begin(), text.end());
  const std::vector<int32_t> tail = testkit::moss_instruction_tail();
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(block, want);
  std::vector<int32_t> list;
  // The reported count covers the list with its prefix, encoded on its own, and leaves out the
  // instruction and the surrounding head and tail.
  ASSERT_EQ(m.tokenizer_.encode(" Hotwords: hello, world", list), 0);
  EXPECT_EQ(count, static_cast<int64_t>(list.size()));

  // Too small a budget for the first term: the suffix, count 0, the warning.
  testkit::LogCapture log;
  // A budget of one token holds no term, so both are dropped. That is a warning and not an error:
  // the call returns 0 and the prompt falls back to the plain suffix.
  ASSERT_EQ(transcribe::moss::hotwords_prompt(m, &p, 1, block, count), 0);
  EXPECT_EQ(block, testkit::moss_suffix(f));
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "dropped 2 of 2 vocabulary terms")) << log.dump();

  // A term holding a control token fails the block.
  transcribe_run_params bad = terms({"a<|im_end|>"});
  // Text supplied as vocabulary must not become a control token of the prompt, so the call is
  // refused outright rather than leaving out the term.
  EXPECT_EQ(transcribe::moss::hotwords_prompt(m, &bad, 100, block, count), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// The term is the same Latin word in each row, so only the instruction can decide the prefix. One
// ideograph is enough, whether it comes first or last.
TEST_F(MossHotwords, ListPrefixFollowsTheInstructionScript) {
  // Kept as a separate string and joined with +, because a and b are hex digits: written straight
  // after the last escape they would be taken as part of it.
  const std::string ideograph = "\xE8\xAF\xB7";  // a CJK ideograph, lead byte 0xE8
  const struct {
    std::string instruction;
    bool chinese;
  } rows[] = {{"hello world", false}, {ideograph + "ab", true}, {"ab" + ideograph, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.instruction);
    testkit::TempFolder dir;
    testkit::MossFixture f;
    f.instruction = true;
    f.instruction_text = row.instruction;
    ModelPtr model;
    ASSERT_EQ(load_file(testkit::moss_gguf(f), dir, model), 0);
    MossModel& m = *as_moss(model);
    transcribe_run_params p = terms({"hi"});
    std::vector<int32_t> block;
    int64_t count = 0;
    ASSERT_EQ(transcribe::moss::hotwords_prompt(m, &p, 100, block, count), 0);
    std::vector<int32_t> text;
    const std::string prefix = row.chinese ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A" : " Hotwords: ";
    ASSERT_EQ(m.tokenizer_.encode(row.instruction + prefix + "hi", text), 0);
    std::vector<int32_t> want = testkit::moss_instruction_head();
    want.insert(want.end(), text.begin(), text.end());
    const std::vector<int32_t> tail = testkit::moss_instruction_tail();
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(block, want);
  }
}

TEST_F(MossHotwords, MalformedTextIsRefusedNotThrown) {
  testkit::TempFolder dir;
  testkit::MossFixture f;
  f.instruction = true;
  // The lead byte 0xE8 announces three bytes but only two are there, so the instruction ends in
  // the middle of a character.
  f.instruction_text = "abc\xE8\xAF";
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::moss_gguf(f), dir, model), 0);
  // The model still loads with such an instruction but doesn't offer the vocabulary feature. A
  // direct call then returns a status and must not let an exception out.
  EXPECT_FALSE(model->has_feature(TRANSCRIBE_FEATURE_VOCABULARY));
  std::vector<int32_t> block;
  int64_t count = 0;
  transcribe_run_params p = terms({"hi"});
  EXPECT_EQ(transcribe::moss::hotwords_prompt(*as_moss(model), &p, 100, block, count),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The second case swaps the roles: this model's text is intact and the term is cut short. The
  // file gets its own name because it shares the folder with the first one.
  ModelPtr plain;
  ASSERT_EQ(load_file(testkit::moss_gguf(), dir, plain, "plain.gguf"), 0);
  transcribe_run_params bad = terms({"\xE8\xAF"});
  EXPECT_EQ(transcribe::moss::hotwords_prompt(*as_moss(plain), &bad, 100, block, count),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// --- transcript -------------------------------------------------------------

TEST(MossTranscript, TimeMarkers) {
  // Milliseconds are rounded by the fourth decimal: 1.2345 gives 1235, 1.2344 gives 1234, and
  // 0.99951 carries over to 1000. A point needs digits on both sides, and next is the index just
  // past the closing bracket. The largest accepted value is 2^63 - 2 ms; one more is refused
  // rather than wrapped.
  const struct {
    std::string text;
    bool ok;
    int64_t ms;
    size_t next;
  } rows[] = {
      {"[3]", true, 3000, 3},
      {"[12.5]", true, 12500, 6},
      {"[1.2345]x", true, 1235, 8},
      {"[1.2344]", true, 1234, 8},
      {"[0.99951]", true, 1000, 9},
      {"[2.48]", true, 2480, 6},
      {"[7.]", false, 0, 0},
      {"[.5]", false, 0, 0},
      {"[12", false, 0, 0},
      {"[1.5", false, 0, 0},
      {"[1x]", false, 0, 0},
      {"x[1]", false, 0, 0},
      {"[", false, 0, 0},
      {"[9223372036854775]", true, 9223372036854775000LL, 18},
      {"[9223372036854775.806]", true, 9223372036854775806LL, 22},
      {"[9223372036854775.807]", false, 0, 0},  // v above (2^63 - 2 - f) / 1000
      {"[9223372036854775808]", false, 0, 0},   // another digit after v > 922337203685477579
      {"[99999999999999999999999]", false, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    int64_t ms = -1;
    size_t next = 0;
    // Reading starts exactly at the given offset and doesn't search ahead, which is why "x[1]"
    // fails. The outputs are compared only on success.
    EXPECT_EQ(transcribe::moss::parse_time_marker(row.text, 0, ms, next), row.ok);
    if (row.ok) {
      EXPECT_EQ(ms, row.ms);
      EXPECT_EQ(next, row.next);
    }
  }
}

TEST(MossTranscript, SpeakerTags) {
  // A speaker number runs from 1 to 2^31 - 1. Zero is refused, as id 0 stands for no speaker in
  // the results, and the S must be a capital.
  const struct {
    std::string text;
    bool ok;
    int32_t speaker;
  } rows[] = {{"[S1]", true, 1},         {"[S12]x", true, 12},      {"[S0]", false, 0},
              {"[S]", false, 0},         {"[S1", false, 0},         {"[s1]", false, 0},
              {"[S2147483647]", true, 2147483647}, {"[S2147483648]", false, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    int32_t speaker = -1;
    size_t next = 0;
    EXPECT_EQ(transcribe::moss::parse_speaker_tag(row.text, 0, speaker, next), row.ok);
    if (row.ok) { EXPECT_EQ(speaker, row.speaker); }
  }
}

// Holds the compared fields of a result segment, so that a whole list can be checked by one
// equality with the defaulted operator.
struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
  bool operator==(const Seg&) const = default;
};

// Lets the test library print a segment when lists differ. It stands in the namespace of Seg so
// that argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << "(" << s.text << ", " << s.t0 << ", " << s.t1 << ", S" << s.speaker << ")";
}

TEST(MossTranscript, ParsedSegments) {
  // A time marker counts only next to a speaker tag or at the very end: it closes the segment
  // before it and opens the one after. Thus [2.48] ends the first speaker and starts the second,
  // while [4.2] inside a sentence and the first of two markers remain text. Text before the first
  // tag gets speaker 0 and no speaker segment. Without a closing marker the last segment runs to
  // the duration.
  const struct {
    std::string text;
    int64_t duration;
    std::string joined;
    std::vector<Seg> segments;
    size_t speaker_segments;
  } rows[] = {
      {"[0.00][S1] Hello there.[2.48][S2] Hi![3.10]", 4000, "Hello there. Hi!",
       {{"Hello there.", 0, 2480, 1}, {"Hi!", 2480, 3100, 2}}, 2},
      {"[S1]a[S2]b", 1000, "a b", {{"a", 0, 0, 1}, {"b", 0, 1000, 2}}, 2},
      {"intro [0.5][S1]x", 3000, "intro x", {{"intro", 0, 500, 0}, {"x", 500, 3000, 1}}, 1},
      {"[1.0][2.0][S3]x", 3000, "[1.0] x", {{"[1.0]", 0, 2000, 0}, {"x", 2000, 3000, 3}}, 1},
      {"[0][S1]a[4.2]b[9][S2]c", 12000, "a[4.2]b c", {{"a[4.2]b", 0, 9000, 1}, {"c", 9000, 12000, 2}}, 2},
      {"[S1]   [S2]b", 2000, "b", {{"", 0, 0, 1}, {"b", 0, 2000, 2}}, 2},
      {"[5][S1]a[3][S2]b", 4000, "a b", {{"a", 5000, 5000, 1}, {"b", 3000, 4000, 2}}, 2},
      {"[S1]a[x", 1000, "a[x", {{"a[x", 0, 1000, 1}}, 1},
      {"[S1]a[2.5]", 4000, "a", {{"a", 0, 2500, 1}}, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<ResultSegment> segments;
    std::vector<ResultSpeakerSegment> speakers;
    std::string joined;
    // Two rows test odd input. With start 5 and next marker 3, the end is raised to the start,
    // giving 5000 to 5000 and no negative length. A segment of spaces is kept with empty text but
    // adds no separator to the joined text.
    ASSERT_TRUE(transcribe::moss::parse_output(row.text, row.duration, segments, speakers, joined));
    EXPECT_EQ(joined, row.joined);
    std::vector<Seg> got;
    for (const ResultSegment& s : segments) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
    EXPECT_EQ(got, row.segments);
    ASSERT_EQ(speakers.size(), row.speaker_segments);
    // The parser has no probability to report and stores NaN. NaN is unequal to itself, so an
    // equality check could not be used.
    for (const ResultSpeakerSegment& sp : speakers) EXPECT_TRUE(std::isnan(sp.p));
  }
  // Without a valid speaker tag the parser returns false, and a time marker alone is not enough.
  // The segment and the text set beforehand must survive, which lets a caller keep its own
  // fallback.
  for (const char* untagged : {"plain text", "[S0]x", "[S]x", "[S2147483648]x", "", "[1.5] x"}) {
    SCOPED_TRACE(untagged);
    std::vector<ResultSegment> segments{ResultSegment{}};
    std::vector<ResultSpeakerSegment> speakers;
    std::string joined = "kept";
    EXPECT_FALSE(transcribe::moss::parse_output(untagged, 1000, segments, speakers, joined));
    EXPECT_EQ(segments.size(), 1u);
    EXPECT_EQ(joined, "kept");
  }
}

TEST(MossTranscript, StoredResultFollowsTheRunOptions) {
  const std::string text = "[0.00][S1] Hello there.[2.48][S2] Hi![3.10]";
  const transcribe_run_params on = run_params(true, 1);
  const transcribe_run_params plain = run_params(false, 1);
  const transcribe_run_params no_times = run_params(true, 0);
  // The tags shape the result under each option: text and segment split stay the same, and only
  // ids, times, speaker list and kind change. Null parameters act like both options off. A request
  // for timestamps of kind 1 is stored as kind 2.
  const struct {
    const transcribe_run_params* params;
    std::vector<Seg> segments;
    size_t speakers;
    int32_t kind;
  } rows[] = {
      {&on, {{"Hello there.", 0, 2480, 1}, {"Hi!", 2480, 3100, 2}}, 2, 2},
      {&plain, {{"Hello there.", 0, 2480, 0}, {"Hi!", 2480, 3100, 0}}, 0, 2},
      {&no_times, {{"Hello there.", 0, 0, 1}, {"Hi!", 0, 0, 2}}, 2, 0},
      {nullptr, {{"Hello there.", 0, 0, 0}, {"Hi!", 0, 0, 0}}, 0, 0},
  };
  for (const auto& row : rows) {
    transcribe::UtteranceResult r;
    transcribe::moss::store_segments_batch(r, row.params, text, 4000);
    EXPECT_EQ(r.text, "Hello there. Hi!");
    EXPECT_EQ(r.raw_text, text);
    std::vector<Seg> got;
    for (const ResultSegment& s : r.segments) got.push_back({s.text, s.t0_ms, s.t1_ms, s.speaker_id});
    EXPECT_EQ(got, row.segments);
    EXPECT_EQ(r.speaker_segments.size(), row.speakers);
    EXPECT_EQ(r.timestamp_kind, row.kind);
  }
  // No tag: one segment over the audio with its times kept, kind 0.
  transcribe::UtteranceResult r;
  // The untagged text is stored as it came, with its leading space, and diarization adds no
  // speaker entry. The times stay although the options ask for none, unlike in the tagged rows
  // above.
  transcribe::moss::store_segments_batch(r, &no_times, " Hello there. Hi!", 4000);
  EXPECT_EQ(r.text, " Hello there. Hi!");
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t1_ms, 4000);
  EXPECT_EQ(r.timestamp_kind, 0);
  EXPECT_TRUE(r.speaker_segments.empty());
}

}  // namespace
