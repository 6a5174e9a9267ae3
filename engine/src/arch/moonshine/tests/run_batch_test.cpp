// The Moonshine batch hook through the internal header: utterance by
// utterance on the processor, and the batched strategy (forced through the
// session's test seam) against single runs.
#include "run_fixture.hpp"

#include "env.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/moonshine_gguf.hpp"

#include <gtest/gtest.h>

namespace {

using namespace moonshine_run_test;
using testkit::MoonshineScript;
using transcribe::moonshine::BatchStrategy;

// Checks what the batch hook leaves in the session's batch_results against single runs of the same
// audio on a separately loaded model. Each case turns a list of items into pointer and count
// arrays, calls the hook once, and reads from the trace which strategy was taken. The files load
// for the processor, so a case that wants the batched strategy sets force_gpu_choices before the
// call. A null item stands for a caller that passes no samples for one utterance.
struct Item {
  std::vector<float> pcm;
  bool null = false;
};

// Single runs of every item on a fresh session of the same file.
std::vector<Result> single_runs(const testkit::GgufBuilder& b, const std::vector<Item>& items) {
  ScriptedModel m(b);
  EXPECT_TRUE(m.ok());
  std::vector<Result> out;
  for (const Item& it : items) {
    // A null item is not run; its expected result is written by hand. Text and segments stay
    // empty, which is what the batch slot must show as well.
    if (it.null) {
      Result r;
      r.status = TRANSCRIBE_ERR_INVALID_ARGUMENT;
      out.push_back(r);
    } else {
      out.push_back(run(m, it.pcm));
    }
  }
  return out;
}

// Slots are compared by position, so results have to come back in the order of the input. The size
// is asserted first because the loop indexes got by want's length; a failed assertion returns from
// this helper alone, and the calling test goes on.
void expect_results_equal(const ScriptedModel& m, const std::vector<Result>& want) {
  const auto& got = m.session->batch_results;
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].raw_text, want[i].raw_text);
    EXPECT_EQ(got[i].segments.size(), want[i].segments.size());
    // valid is tied to having segments and not to the status: an item that ended with an error
    // status must still be valid if its single run left segments.
    EXPECT_EQ(got[i].valid != 0, !want[i].segments.empty());
  }
}

// The pointers lead into the items' own vectors, so items must stay alive and unchanged until the
// hook returns. A null item in these tests has an empty vector and so goes in with a count of 0.
transcribe_status batch(ScriptedModel& m, const std::vector<Item>& items) {
  std::vector<const float*> pcm;
  std::vector<int32_t> counts;
  for (const Item& it : items) {
    pcm.push_back(it.null ? nullptr : it.pcm.data());
    counts.push_back(static_cast<int32_t>(it.pcm.size()));
  }
  return run_batch(m, pcm, counts);
}

class MoonshineRunBatch : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(MoonshineRunBatch, ProcessorRunsUtteranceByUtterance) {
  for (MoonshineScript script : {MoonshineScript::kHelloWorld, MoonshineScript::kFiveCycle}) {
    const testkit::GgufBuilder b = testkit::moonshine_scripted_gguf(script);
    // Two utterances that can be encoded stand around one that is too short (20 samples) and one
    // that is null, so a failure in the middle must neither shift nor spoil its neighbours.
    const std::vector<Item> items{{audio(5000)}, {audio(20)}, {{}, true}, {audio(7000, 0.02f)}};
    const std::vector<Result> want = single_runs(b, items);
    ScriptedModel m(b);
    ASSERT_TRUE(m.ok());
    // The call as a whole returns 0 although two items fail; their errors show in their own slots
    // alone.
    EXPECT_EQ(batch(m, items), 0);
    EXPECT_EQ(m.trace.strategy, BatchStrategy::kSerial);
    expect_results_equal(m, want);
  }
}

TEST_F(MoonshineRunBatch, BatchedDecodeEqualsSingleRuns) {
  testkit::MoonshineFixture random = testkit::moonshine_script_fixture();
  // A random model need not reach end-of-stream, so the position count bounds its decode, here at
  // 64 where the scripted files allow 128.
  random.positions = 64;
  const std::vector<std::pair<const char*, testkit::GgufBuilder>> files = {
      {"hello", testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld)},
      {"eos first", testkit::moonshine_scripted_gguf(MoonshineScript::kEosFirst)},
      {"cycle", testkit::moonshine_scripted_gguf(MoonshineScript::kFiveCycle)},
      {"chain", testkit::moonshine_scripted_gguf(MoonshineScript::kEndlessChain)},
      {"random", testkit::moonshine_gguf(random)},
  };
  // Three lengths make the batch uneven: 5000, 3000 and 6400 samples give 311, 186 and 399 encoder
  // frames, so the shorter utterances share a batch with a longer one.
  const std::vector<Item> items{{audio(5000)}, {audio(3000, 0.2f)}, {audio(6400, 0.01f)}};
  for (const auto& [what, b] : files) {
    SCOPED_TRACE(what);
    const std::vector<Result> want = single_runs(b, items);
    // The capture starts after the single runs, so the log searched below holds the batch's lines
    // and not theirs.
    testkit::LogCapture log;
    ScriptedModel m(b);
    ASSERT_TRUE(m.ok());
    m.trace.force_gpu_choices = true;
    EXPECT_EQ(batch(m, items), 0) << log.dump();
    EXPECT_EQ(m.trace.strategy, BatchStrategy::kBatched);
    expect_results_equal(m, want);
    int cut = 0;
    // Counts single runs with any nonzero status; the one warning for the whole batch is expected
    // to carry that number. Files whose runs all end normally skip the check.
    for (const Result& r : want) cut += r.status != 0 ? 1 : 0;
    if (cut > 0) {
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine run_batch: " + std::to_string(cut) + " of 3 utterances "
                                                   "truncated — decode reached the position cap"))
          << log.dump();
      EXPECT_EQ(m.session->truncated, 1);
    }
  }
}

TEST_F(MoonshineRunBatch, ItemsThatCannotBeEncodedFailAlone) {
  const testkit::GgufBuilder b = testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld);
  ScriptedModel m(b);
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  // The two bad items sit between good ones. Slots 0 and 3 must hold the text, which shows that
  // results return to their input positions after the items that can be encoded were decoded
  // together.
  EXPECT_EQ(batch(m, {{audio(5000)}, {{}, true}, {audio(20)}, {audio(4000)}}), 0);
  const auto& r = m.session->batch_results;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].text, "Hello world");
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(r[1].valid, 0);
  EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_EQ(r[3].text, "Hello world");
  EXPECT_GT(r[0].decode_us, 0);

  // Nothing is left to encode here. The hook must still return 0 and fill one slot for each item.
  EXPECT_EQ(batch(m, {{{}, true}, {audio(20)}}), 0);
  ASSERT_EQ(m.session->batch_results.size(), 2u);
  EXPECT_EQ(m.session->batch_results[0].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results[1].status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  for (const auto& u : m.session->batch_results) EXPECT_TRUE(u.text.empty());

  // Missing arrays with a count of 2 are an error of the call itself and come back as its return
  // value. The hook is called directly because the fixture's wrapper takes its arrays from
  // vectors.
  EXPECT_EQ(transcribe::moonshine::run_batch(m.session, nullptr, nullptr, 2, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Registered twice: with TRANSCRIBE_PERF_DEBUG set and without.
TEST_F(MoonshineRunBatch, DebugLineFollowsThePerfSwitch) {
  ScriptedModel m(testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  m.trace.force_gpu_choices = true;
  testkit::LogCapture log;
  EXPECT_EQ(batch(m, {{audio(5000)}, {audio(4000)}}), 0);
  // The expectation is read from the same switch, so one body serves both registrations: the line
  // must be there when the switch is on and absent when it is off.
  const bool on = transcribe::env_flag("TRANSCRIBE_PERF_DEBUG");
  EXPECT_EQ(log.has(TRANSCRIBE_LOG_DEBUG, "moonshine run_batch: n=2 T_enc_max="), on) << log.dump();
}

}  // namespace
