// Long-form segmentation: the pure functions over the worked examples, a
// cut that would not shorten the audio, and scripted models end to end.
#include "parakeet_test_util.hpp"

#include "kit/parakeet_scripted/parakeet_scripted.hpp"

#include <gtest/gtest.h>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;

// Checks how long audio is split into segments, recognized piece by piece and merged back into one
// transcript. The tests start from a default configuration, feed the segmentation functions
// scripted speech intervals in place of a model, and compare exact sample spans. Next, a hand-made
// segment result is merged to pin down the time shift, the clamping and the index offsets. The
// last tests run a small scripted model with limits of a few seconds, so that 5 s of audio already
// takes the long path, and cover silence and abort as well.
class ParakeetLongForm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
};

// One frame lasts 160 * 8 / 16000 = 0.08 s, the unit behind the interval times expected below.
LongFormConfig defaults() {
  ParakeetHParams hp;
  hp.sample_rate = 16000;
  hp.hop_length = 160;
  hp.subsampling_factor = 8;
  return long_form_config(hp);
}

// A block callback that answers from a fixed list of speech intervals of
// the whole audio (seconds), cut to the block.
VadBlockFn intervals_of(std::vector<TimeInterval> speech, int* calls = nullptr) {
  // The intervals are captured by value, so a temporary list may be passed in; `calls` is a plain
  // pointer and must outlive the callback. Answers are relative to the block: with offset 1920000
  // (120 s), speech from 119 to 121 s comes back as 0 to 1.
  return [speech, calls](int64_t offset, int64_t length, std::vector<TimeInterval>& out) {
    if (calls != nullptr) ++*calls;
    out.clear();
    const double a = offset / 16000.0, b = (offset + length) / 16000.0;
    for (const TimeInterval& s : speech)
      if (s.end > a && s.start < b) out.push_back({std::max(s.start, a) - a, std::min(s.end, b) - a});
    return TRANSCRIBE_OK;
  };
}

std::vector<std::pair<int64_t, int64_t>> spans_of(const std::vector<AudioSpan>& s) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const AudioSpan& a : s) out.emplace_back(a.start, a.length);
  return out;
}

TEST_F(ParakeetLongForm, ConfigAndThreshold) {
  const LongFormConfig c = defaults();
  EXPECT_DOUBLE_EQ(c.frame_seconds, 0.08);
  EXPECT_EQ(c.min_speech_seconds, 0.1);  // the double nearest 0.1, not the float's
  EXPECT_EQ(c.min_pause_seconds, 0.2);
  EXPECT_EQ(c.max_segment_seconds, 30.0);
  ParakeetModel m;
  m.hparams.sample_rate = 16000;
  m.hparams.hop_length = 160;
  m.hparams.subsampling_factor = 8;
  // Length alone is not enough: without a VAD head the model has nothing to find pauses with.
  EXPECT_FALSE(needs_long_form(m, 480001));
  m.hparams.has_vad_head = true;
  // The limit is exclusive: 30 s * 16000 = 480000 samples still go through in one pass.
  EXPECT_FALSE(needs_long_form(m, 480000));
  EXPECT_TRUE(needs_long_form(m, 480001));
}

TEST_F(ParakeetLongForm, ScanBlocks) {
  const LongFormConfig c = defaults();
  // A full block is 120 s, or 1920000 samples, and the remaining 5 s form a block of their own.
  EXPECT_EQ(scan_block_lengths(2000000, c), (std::vector<int64_t>{1920000, 80000}));
  // A plain split would leave 5000 samples, so the first block gives up 3000 of them to bring the
  // last one to 8000 (0.5 s).
  EXPECT_EQ(scan_block_lengths(1925000, c), (std::vector<int64_t>{1917000, 8000}));
  EXPECT_EQ(scan_block_lengths(480001, c), (std::vector<int64_t>{480001}));
  EXPECT_TRUE(scan_block_lengths(0, c).empty());
}

TEST_F(ParakeetLongForm, CutPoints) {
  const LongFormConfig c = defaults();
  struct Case {
    const char* name;
    int64_t samples;
    std::vector<TimeInterval> speech;
    std::vector<std::pair<int64_t, int64_t>> spans;
  };
  // Without a pause the cut falls at the 30 s limit, sample 480000. With one it falls in the
  // middle: the gap from 12 to 12.5 s gives 12.25 * 16000 = 196000. In the last case the silent 10
  // s at the end belong to no span.
  const Case cases[] = {
      {"single path length", 480000, {{0, 30}}, {{0, 480000}}},
      {"45 s of continuous speech", 720000, {{0, 45}}, {{0, 480000}, {480000, 240000}}},
      {"a pause at 12.25 s", 640000, {{0, 12}, {12.5, 40}}, {{0, 196000}, {196000, 444000}}},
      {"speech then silence", 640000, {{0, 30}}, {{0, 480000}}},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    int calls = 0;
    std::vector<AudioSpan> out;
    ASSERT_EQ(long_form_segments(cs.samples, c, intervals_of(cs.speech, &calls), out), 0);
    EXPECT_EQ(spans_of(out), cs.spans);
    // Audio within the limit returns without a scan, and the longer cases fit into one block of
    // 1920000 samples.
    EXPECT_EQ(calls, cs.samples <= 480000 ? 0 : 1);
  }
}

TEST_F(ParakeetLongForm, ACutThatWouldNotShortenStillEnds) {
  LongFormConfig c = defaults();
  // With both minimums at 0, the configuration no longer rules out pieces or pauses of no length.
  // The call must still return, and with pieces longer than 0.
  c.min_segment_seconds = 0.0;
  c.min_pause_seconds = 0.0;
  c.max_segment_seconds = 1.0;
  std::vector<AudioSpan> out;
  ASSERT_EQ(long_form_segments(48000, c, intervals_of({{0, 3}}), out), 0);
  int64_t covered = 0;
  for (const AudioSpan& s : out) {
    EXPECT_GT(s.length, 0);
    covered += s.length;
  }
  // An upper bound rather than equality, because segmentation may leave silence out; overlapping
  // spans could push the sum over it.
  EXPECT_LE(covered, 48000);
  EXPECT_FALSE(out.empty());
}

TEST_F(ParakeetLongForm, SpeechIntervalsAndPauses) {
  const LongFormConfig c = defaults();
  // The one-frame dip is bridged, so three frames give a single interval of 3 * 0.08 = 0.24 s.
  const float joined[3] = {0.9f, 0.1f, 0.9f};
  const std::vector<TimeInterval> j = vad_speech_intervals(joined, 3, c);
  ASSERT_EQ(j.size(), 1u);
  EXPECT_DOUBLE_EQ(j[0].start, 0.0);
  EXPECT_NEAR(j[0].end, 0.24, 1e-12);
  // A single frame lasts 0.08 s, less than the 0.1 s that speech needs.
  const float lone[3] = {0.1f, 0.9f, 0.1f};
  EXPECT_TRUE(vad_speech_intervals(lone, 3, c).empty());
  // NaN must not count as speech: if it did, the two frames would make 0.16 s and pass the
  // minimum.
  const float nan[2] = {std::nanf(""), 0.9f};
  EXPECT_TRUE(vad_speech_intervals(nan, 2, c).empty());
  // A pause up to 1e-6 s shorter than the minimum still counts.
  const std::vector<TimeInterval> p = find_pauses({{0.0, 1.0}, {1.1999995, 2.0}}, 2.0, c);
  // The gap is 0.1999995 s, 5e-7 short of 0.2. Speech runs up to the 2.0 s total, so no pause at
  // the end adds to the count.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_DOUBLE_EQ(p[0].start, 1.0);
  // Here the gap is 1e-5 s short, beyond the tolerance.
  EXPECT_TRUE(find_pauses({{0.0, 1.0}, {1.19999, 2.0}}, 2.0, c).empty());
  // Overlaps form one stretch; silence at both ends counts.
  const std::vector<TimeInterval> e = find_pauses({{1.0, 2.0}, {1.5, 3.0}}, 4.0, c);
  // The speech merges to 1 to 3 s, which leaves 0 to 1 and 3 to 4 as pauses.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_DOUBLE_EQ(e[0].end, 1.0);
  EXPECT_DOUBLE_EQ(e[1].start, 3.0);
}

TEST_F(ParakeetLongForm, MergeShiftsAndClampsTimes) {
  transcribe_session seg;
  seg.tokens.push_back({2, " hello", 0.9f, 100, 180, 0, 0});
  seg.tokens.push_back({3, " world", 0.9f, 29000, 31000, 0, 1});
  seg.words.push_back({"hello", 100, 180, 0, 0, 1});
  seg.words.push_back({"world", 29000, 31000, 0, 1, 1});
  seg.segments.push_back({"hello world", 100, 31000, 0, 2, 0, 2, 0});
  seg.text = "hello world";
  seg.raw_text = " hello world";
  transcribe::UtteranceResult merged;
  // Three tokens, two words and one segment are already there, so the incoming indices must move
  // up by 3, 2 and 1.
  merged.tokens.resize(3);
  merged.words.resize(2);
  merged.segments.resize(1);
  merged.text = "before";
  // The segment starts at sample 480000, or 30000 ms, and is 30 s long. Token times move from 100
  // to 30100, while 31000 would become 61000 and is held at 60000.
  merge_segment_result(seg, 480000, 480000, 16000, merged);
  ASSERT_EQ(merged.tokens.size(), 5u);
  EXPECT_EQ(merged.tokens[3].t0_ms, 30100);
  EXPECT_EQ(merged.tokens[3].seg_index, 1);
  EXPECT_EQ(merged.tokens[4].word_index, 3);
  EXPECT_EQ(merged.tokens[4].t1_ms, 60000);  // clamped to the segment's end
  EXPECT_EQ(merged.words[3].first_token, 4);
  EXPECT_EQ(merged.segments[1].first_word, 2);
  EXPECT_EQ(merged.segments[1].first_token, 3);
  EXPECT_EQ(merged.text, "before hello world");
  transcribe_session empty;
  merge_segment_result(empty, 960000, 1000, 16000, merged);
  // An empty segment adds neither text nor a joining space.
  EXPECT_EQ(merged.text, "before hello world");
  EXPECT_EQ(merged.raw_text, " hello world");
}

// Limits of 2 s per segment and 3 s per scan block make short test audio long-form. A failed load
// is recorded with EXPECT, since ASSERT cannot return from a constructor, and leaves `session`
// null for the test to check.
struct LongModel {
  explicit LongModel(float vad_bias) {
    testkit::ParakeetScript s;
    s.head = "ctc";
    s.vad_head = true;
    s.vad_bias = vad_bias;
    s.max_segment_seconds = 2.0f;
    s.min_segment_seconds = 1.0f;
    s.scan_block_seconds = 3.0f;
    EXPECT_EQ(load_file(testkit::parakeet_scripted_gguf(s), dir, model), 0);
    if (model) session = open_session(model.get());
  }
  // Members are destroyed in reverse order, so the session goes before its model and the folder
  // goes last.
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
};

TEST_F(ParakeetLongForm, ScriptedSegmentsMergeWithShiftedTimes) {
  LongModel m(20.0f);
  ASSERT_NE(m.session, nullptr);
  // 80000 samples are 5 s. The bias of 20 makes all of it speech, so the cuts fall at 2 s and 4 s
  // and give three segments.
  const std::vector<float> pcm = tone(80000);
  transcribe_run_params p = run_params(TRANSCRIBE_TIMESTAMPS_AUTO);
  ASSERT_EQ(transcribe::parakeet::run(m.session.get(), pcm.data(), 80000, &p), 0);
  transcribe_session& s = *m.session;
  EXPECT_EQ(s.text, "hello world hello world hello world");
  ASSERT_EQ(s.segments.size(), 3u);
  EXPECT_EQ(s.segments[1].t0_ms, 2000);
  EXPECT_EQ(s.segments[2].t0_ms, 4000);
  // Each segment holds two words, so the third one begins at word 4.
  EXPECT_EQ(s.segments[2].first_word, 4);
  ASSERT_EQ(s.tokens.size(), 6u);
  EXPECT_EQ(s.tokens[2].t0_ms, 2000);
  EXPECT_EQ(s.tokens[5].seg_index, 2);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_EQ(s.valid, 1);
  // The same session runs again: the second result must replace the first, and word counts drop to
  // 0 along with the word list.
  transcribe_run_params seg = run_params(TRANSCRIBE_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(transcribe::parakeet::run(m.session.get(), pcm.data(), 80000, &seg), 0);
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_TRUE(s.words.empty());
  EXPECT_EQ(s.segments[2].t0_ms, 4000);
  EXPECT_EQ(s.segments[2].n_words, 0);
}

TEST_F(ParakeetLongForm, NoSpeechAndAbort) {
  {
    LongModel m(-20.0f);
    ASSERT_NE(m.session, nullptr);
    const std::vector<float> pcm = tone(80000);
    transcribe_run_params p = run_params();
    ASSERT_EQ(transcribe::parakeet::run(m.session.get(), pcm.data(), 80000, &p), 0);
    // With no speech found the call succeeds, yet the session is not marked as holding a valid
    // result.
    EXPECT_EQ(m.session->valid, 0);
    EXPECT_TRUE(m.session->text.empty());
  }
  {
    LongModel m(20.0f);
    ASSERT_NE(m.session, nullptr);
    m.session->abort_callback = [](void*) { return true; };
    const std::vector<float> pcm = tone(80000);
    transcribe_run_params p = run_params();
    EXPECT_EQ(transcribe::parakeet::run(m.session.get(), pcm.data(), 80000, &p), 13);
    EXPECT_EQ(m.session->aborted, 1);
  }
}

}  // namespace
