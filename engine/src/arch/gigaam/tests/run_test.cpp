// GigaAM runs on scripted files through the C interface (both heads, one
// pass and windows, aborts) and batches through the internal header.
#include "gigaam_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace gigaam_test;
using testkit::GigaamHead;
using testkit::GigaamScript;
namespace g = transcribe::gigaam;
using Tok = Scripted::Tok;

int32_t privet() { return testkit::kGigaamPrivet; }
int32_t mir() { return testkit::kGigaamMir; }

// Both heads read the same half second, and the time of a token is its encoder frame times 40 ms.
// The CTC script puts the second token on the last of the 13 frames, 12 * 40 = 480 to 520 ms. The
// RNNT script emits both tokens on frame 0, so they share 0 to 40 ms.
TEST(GigaamRun, ScriptedHeadsGiveTheirTokensWithTimes) {
  // 0.5 s: 49 mel frames, 13 encoder frames in one pass.
  const std::vector<float> pcm = tone(8000);
  struct Case {
    GigaamHead head;
    std::vector<Tok> tokens;
  };
  const std::vector<Case> cases = {
      {GigaamHead::kCtc, {{privet(), kPrivet, 0, 40}, {mir(), kMir, 480, 520}}},
      {GigaamHead::kRnnt, {{privet(), kPrivet, 0, 40}, {mir(), kMir, 0, 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head == GigaamHead::kCtc ? "ctc" : "rnnt");
    Scripted m(testkit::gigaam_scripted_gguf(c.head));
    ASSERT_TRUE(m.ok());
    EXPECT_STREQ(transcribe_model_arch(m.model), "gigaam");
    ASSERT_EQ(m.run(pcm), 0);
    EXPECT_EQ(m.tokens(), c.tokens);
    EXPECT_STREQ(transcribe_result_text(m.session), "привет мир");
    // The raw text keeps the leading space of the first token's piece; the plain text checked
    // above has it removed.
    EXPECT_STREQ(transcribe_result_raw_text(m.session), " привет мир");
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 4);
    EXPECT_EQ(transcribe_result_n_segments(m.session), 0);
    EXPECT_EQ(transcribe_result_n_words(m.session), 0);
    EXPECT_STREQ(transcribe_result_language(m.session), "");
    // The mel buffer holds 8 bins by 49 frames and the encoder buffer 16 values by 13 frames; two
    // halvings that round up give 49 -> 25 -> 13.
    EXPECT_EQ(m.gigaam()->mel_buf.size(), 8u * 49u);
    EXPECT_EQ(m.gigaam()->enc_buf.size(), 16u * 13u);
    EXPECT_EQ(m.trace.windows, 1);
    EXPECT_FALSE(m.trace.flash);  // the CPU takes the soft-max path
    // A language and word timestamps change nothing.
    ASSERT_EQ(m.run(pcm, "ru", TRANSCRIBE_TIMESTAMPS_WORD), 0);
    EXPECT_EQ(m.tokens(), c.tokens);
    EXPECT_STREQ(transcribe_result_text(m.session), "привет мир");
  }
}

// With no token emitted the run still returns 0 and keeps timestamp kind 4, so a caller tells
// silence from failure by the status and not by the text.
TEST(GigaamRun, AllBlankIsAValidEmptyResult) {
  for (GigaamHead head : {GigaamHead::kCtc, GigaamHead::kRnnt}) {
    Scripted m(testkit::gigaam_scripted_gguf(head, GigaamScript::kAllBlank));
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m.run(tone(8000)), 0);
    EXPECT_EQ(transcribe_result_n_tokens(m.session), 0);
    EXPECT_STREQ(transcribe_result_text(m.session), "");
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 4);
  }
}

TEST(GigaamRun, LongAudioIsEncodedInWindows) {
  // 2998 mel frames, 750 encoder frames: two windows; the last one reads an
  // odd frame count at conv 2, so its last frame sees the padding.
  const std::vector<float> pcm = tone(479840);
  Scripted m(testkit::gigaam_scripted_gguf(GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.run(pcm), 0);
  EXPECT_EQ(m.trace.windows, 2);
  // The second token appears once, on frame 749 of the joined output: 749 * 40 = 29960 ms. A
  // decode of each window by itself would restart the times at the second window.
  EXPECT_EQ(m.tokens(), (std::vector<Tok>{{privet(), kPrivet, 0, 40}, {mir(), kMir, 29960, 30000}}));
  EXPECT_EQ(m.gigaam()->enc_buf.size(), 750u * 16u);
}

TEST(GigaamRun, AbortsAtEntryAndBetweenWindows) {
  Scripted m(testkit::gigaam_scripted_gguf(GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  struct Counter {
    int calls = 0;
    int fire_at = 0;
  } counter;
  // The session keeps the address of the counter, so the later reset assigns to the same object
  // instead of making a new one.
  m.gigaam()->abort_user_data = &counter;
  m.gigaam()->abort_callback = [](void* u) {
    auto* c = static_cast<Counter*>(u);
    return ++c->calls >= c->fire_at;
  };
  counter.fire_at = 1;
  EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(counter.calls, 1);
  // Entry, first window, second window.
  counter = {0, 3};
  // Cleared by hand after the first abort, so the flag checked at the end can only have been set
  // by the second run.
  m.gigaam()->aborted = 0;
  EXPECT_EQ(m.run(tone(479840)), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(counter.calls, 3);
  EXPECT_EQ(m.gigaam()->aborted, 1);
}

// An empty list means one pass, which holds up to 625 encoder frames. From 626 on, the list gives
// the window edges, first 0 and last E. 1050 frames still make two windows of 525, while 1051 need
// three: 350, 350 and 351, with the remainder in the last.
TEST(GigaamRun, WindowPlans) {
  struct Plan {
    int32_t E;
    std::vector<int32_t> bounds;
  };
  for (const Plan& p : std::vector<Plan>{{13, {}},
                                         {625, {}},
                                         {626, {0, 313, 626}},
                                         {1050, {0, 525, 1050}},
                                         {1051, {0, 350, 700, 1051}}})
    EXPECT_EQ(g::plan_windows(p.E), p.bounds) << p.E;
}

// A file with zero layers loads, and the failure comes only when the run looks for the encoder
// output. The log capture starts after the load, so the message it finds belongs to the run.
TEST(GigaamRun, NoBlocksMeansNoEncodedOutput) {
  testkit::GigaamFixture f;
  f.layers = 0;
  Scripted m(testkit::gigaam_gguf(f));
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  EXPECT_EQ(m.run(tone(8000)), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "gigaam: rnnt.encoded missing"));
}

// Brings the internal batch tokens into the form that Scripted::tokens() gives, so a batch item
// and a single run compare with ==.
std::vector<Tok> tokens_of(const transcribe::UtteranceResult& r) {
  std::vector<Tok> out;
  for (const auto& t : r.tokens) out.push_back({t.id, t.text, t.t0_ms, t.t1_ms});
  return out;
}

// Single runs of each utterance, for comparing with a batch.
std::vector<std::vector<Tok>> singles(Scripted& m, const std::vector<std::vector<float>>& pcm) {
  std::vector<std::vector<Tok>> out;
  for (const auto& p : pcm) {
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_EQ(m.run(p), 0);
    out.push_back(m.tokens());
  }
  return out;
}

// Clears the old results first, so the sizes the tests check come from this call alone. The count
// is taken from ptrs, so n needs at least as many entries.
transcribe_status batch(Scripted& m, const std::vector<const float*>& ptrs, const std::vector<int32_t>& n) {
  m.gigaam()->batch_results.clear();
  return g::run_batch(m.session, ptrs.data(), n.data(), static_cast<int32_t>(ptrs.size()), nullptr);
}

TEST(GigaamBatch, OneGraphWhenEveryUtteranceFitsOnePass) {
  for (GigaamHead head : {GigaamHead::kCtc, GigaamHead::kRnnt}) {
    SCOPED_TRACE(head == GigaamHead::kCtc ? "ctc" : "rnnt");
    Scripted m(testkit::gigaam_scripted_gguf(head));
    ASSERT_TRUE(m.ok());
    struct Case {
      std::vector<int> lengths;
      bool masks;
    };
    // 64320 and 64480 samples: 400 and 401 mel frames (100 and 101 encoder frames).
    for (const Case& c : std::vector<Case>{{{8000}, false}, {{8000, 8000}, false}, {{64320, 64480, 8000}, true}}) {
      std::vector<std::vector<float>> pcm;
      for (int n : c.lengths) pcm.push_back(tone(n));
      // The single runs come before the batch, so the trace checked below describes the batch and
      // not one of them.
      const auto expected = singles(m, pcm);
      std::vector<const float*> ptrs;
      std::vector<int32_t> n;
      for (const auto& p : pcm) {
        ptrs.push_back(p.data());
        n.push_back(static_cast<int32_t>(p.size()));
      }
      ASSERT_EQ(batch(m, ptrs, n), 0);
      EXPECT_TRUE(m.trace.batched_graph);
      // Masks are expected only when the lengths differ: two utterances of 8000 samples need no
      // padding, while the mix of three lengths does.
      EXPECT_EQ(m.trace.masks, c.masks);
      ASSERT_EQ(m.gigaam()->batch_results.size(), pcm.size());
      for (size_t i = 0; i < pcm.size(); ++i) {
        const auto& r = m.gigaam()->batch_results[i];
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tokens_of(r), expected[i]) << i;
        EXPECT_EQ(r.text, "привет мир");
        EXPECT_EQ(r.timestamp_kind, 4);
      }
    }
  }
}

TEST(GigaamBatch, SerialFallbacksAndTheirAbort) {
  Scripted m(testkit::gigaam_scripted_gguf(GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = tone(8000), longest = tone(479840);
  // A null pointer: serial, that item alone fails.
  ASSERT_EQ(batch(m, {a.data(), nullptr, a.data()}, {8000, 8000, 8000}), 0);
  EXPECT_FALSE(m.trace.batched_graph);
  ASSERT_EQ(m.gigaam()->batch_results.size(), 3u);
  // The bad item carries its own status and the call as a whole still returns 0; the item after it
  // is decoded as usual.
  EXPECT_EQ(m.gigaam()->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.gigaam()->batch_results[1].valid, 0);
  EXPECT_EQ(m.gigaam()->batch_results[2].text, "привет мир");
  // The longest needs windows: serial, windowed.
  ASSERT_EQ(batch(m, {a.data(), longest.data()}, {8000, 479840}), 0);
  EXPECT_FALSE(m.trace.batched_graph);
  EXPECT_EQ(m.trace.windows, 2);
  ASSERT_EQ(m.gigaam()->batch_results.size(), 2u);
  // 750 encoder frames * 40 ms = 30000 ms, the same end as in a single windowed run.
  EXPECT_EQ(tokens_of(m.gigaam()->batch_results[1]).back().t1, 30000);
  // Abort before the second of three serial items.
  struct Counter {
    int calls = 0;
  } counter;
  m.gigaam()->abort_user_data = &counter;
  // Fires on the third poll alone, unlike the >= in the single-run test, so one true answer has to
  // be enough to stop the batch.
  m.gigaam()->abort_callback = [](void* u) { return ++static_cast<Counter*>(u)->calls == 3; };
  // Polls: item 1, its run, then item 2 (the third fires).
  EXPECT_EQ(batch(m, {a.data(), a.data(), nullptr}, {8000, 8000, 8000}), TRANSCRIBE_ERR_ABORTED);
  // Only the finished first item is left. The null third item is never reached, so its error
  // doesn't replace the abort status.
  EXPECT_EQ(m.gigaam()->batch_results.size(), 1u);
}

TEST(GigaamBatch, FrontEndThreadsAreShared) {
  Scripted m(testkit::gigaam_scripted_gguf(GigaamHead::kCtc));
  ASSERT_TRUE(m.ok());
  const std::vector<float> a = tone(8000);
  struct Case {
    int threads, count, workers, per_item;
  };
  // The workers are the smaller of threads and items, and each item gets the threads divided by
  // the workers, rounded down. With 8 threads and 3 items that is 3 workers and 8 / 3 = 2 threads
  // per item; a single item gets all 6.
  for (const Case& c : std::vector<Case>{{2, 3, 2, 1}, {8, 3, 3, 2}, {1, 2, 1, 1}, {6, 1, 1, 6}}) {
    m.gigaam()->n_threads = c.threads;
    std::vector<const float*> ptrs(static_cast<size_t>(c.count), a.data());
    ASSERT_EQ(batch(m, ptrs, std::vector<int32_t>(static_cast<size_t>(c.count), 8000)), 0);
    EXPECT_EQ(m.trace.batch_workers, c.workers) << c.threads << "/" << c.count;
    EXPECT_EQ(m.trace.mel_threads, std::vector<int32_t>(static_cast<size_t>(c.count), c.per_item));
  }
}

}  // namespace
