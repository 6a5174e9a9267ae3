// The Whisper batch hook on scripted models (CPU): the lock-step path
// through the test seam against single runs of the same audio, the serial
// remainder, silence, seeds, cache reuse, abort, and the whole-call
// fallback.
#include "run_fixture.hpp"

#include "kit/engine/fake_family.hpp"
#include "kit/engine/log_capture.hpp"
#include "dump.hpp"
#include "session.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace {

using namespace whisper_run_test;
using testkit::kScriptHello;
using testkit::kScriptWorld;
using testkit::kWhisperEot;
using testkit::whisper_ts;
using transcribe::UtteranceResult;
namespace w = transcribe::whisper;

// Checks that a batch call gives what separate runs of the same audio give. A test builds a
// scripted or random model, collects the expected outcomes with singles(), clears the log, calls
// batch() on the same session and compares. Since equal results do not tell which path was taken,
// summary() reads the batch line from the captured log: its counts show lock-step decoding, its
// absence shows that the call went to single runs. On the CPU the lock-step path needs
// batch_any_backend set.
constexpr int kWindowSamples = 32000;  // the short-window fixture: 2 s, 200 frames

// What a batch result and a single run must agree on.
struct Outcome {
  int32_t status = 0;
  std::string text, raw_text, language;
  int32_t kind = 0;
  std::vector<Segment> segments;
  // Compares the members one by one, so a field added here joins every comparison, provided
  // outcome() fills it.
  bool operator==(const Outcome&) const = default;
};

// Lets a failed comparison print both outcomes in readable form.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{status " << o.status << ", \"" << o.text << "\", raw \"" << o.raw_text << "\", lang \"" << o.language
     << "\", kind " << o.kind << ", segments [";
  for (const Segment& s : o.segments) os << s << " ";
  return os << "]}";
}

Outcome outcome(const UtteranceResult& r) {
  // The values are matched to the members by position. Text, raw text and language share a type,
  // so swapping two of them would still compile.
  Outcome o{r.status, r.text, r.raw_text, r.language, r.timestamp_kind, {}};
  for (const auto& s : r.segments) o.segments.push_back({s.text, s.t0_ms, s.t1_ms});
  return o;
}

using Audio = std::vector<std::vector<float>>;

class WhisperRunBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testkit::init_cpu_only_backends();
    // Set for the suites whose tests look for the summary line. The last argument replaces a value
    // already in the environment.
    setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  }

  // Each utterance through the single run (a null or empty one is 1).
  static std::vector<Outcome> singles(ScriptedModel& m, const Audio& audio, const transcribe_run_params* p,
                                      const std::vector<bool>& null = {}) {
    std::vector<Outcome> out;
    for (size_t i = 0; i < audio.size(); ++i) {
      UtteranceResult r;
      // The null list may be shorter than the audio, or left out; entries beyond its end count as
      // present.
      const bool absent = (i < null.size() && null[i]) || audio[i].empty();
      const transcribe_status st =
          absent ? TRANSCRIBE_ERR_INVALID_ARGUMENT
                 : w::run(m.session, audio[i].data(), static_cast<int32_t>(audio[i].size()), p);
      // Copied out at once, because the next utterance runs on the same session.
      if (st == 0) transcribe::session_copy_result(*m.session, r, 0);
      else r.status = st;
      out.push_back(outcome(r));
    }
    return out;
  }

  // The batch call; the results it appended.
  static transcribe_status batch(ScriptedModel& m, const Audio& audio, const transcribe_run_params* p,
                                 std::vector<Outcome>& out, const std::vector<bool>& null = {}) {
    std::vector<const float*> pcm;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < audio.size(); ++i) {
      // A null entry keeps its real sample count, so the hook sees a missing pointer with a
      // positive length, which is a different case from an empty utterance.
      pcm.push_back(i < null.size() && null[i] ? nullptr : audio[i].data());
      counts.push_back(static_cast<int32_t>(audio[i].size()));
    }
    // The session keeps the results of earlier calls and a batch appends to them, so only those
    // from this index on belong to the call. A call that appends nothing leaves the output empty.
    const size_t before = m.session->batch_results.size();
    const transcribe_status st =
        w::run_batch(m.session, pcm.data(), counts.data(), static_cast<int32_t>(audio.size()), p);
    out.clear();
    for (size_t i = before; i < m.session->batch_results.size(); ++i) out.push_back(outcome(m.session->batch_results[i]));
    return st;
  }

  // The batch summary line, or "" when the call did not take the lock-step
  // path.
  std::string summary() const {
    // Returns the first match, so a test has to clear the log before the call it asks about, or it
    // may read the line of an earlier batch.
    for (const auto& msg : log.messages())
      if (msg.text.find("whisper run_batch: n=") != std::string::npos) return msg.text;
    return "";
  }

  testkit::LogCapture log;
};

Audio lengths(std::initializer_list<int> counts) {
  Audio a;
  for (int n : counts) a.push_back(audio(n));
  return a;
}

TEST_F(WhisperRunBatch, LockStepRowsEqualSingleRuns) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  // 2 s, 1 s and 0.25 s at 16 kHz: each fits the window, but the rows hold different amounts of
  // real audio.
  const Audio a = lengths({kWindowSamples, 16000, 4000});
  for (const char* language : {"", "de"}) {
    SCOPED_TRACE(language);
    for (int32_t kind : {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_NONE}) {
      RunOptions o;
      o.params.language = language;
      o.params.timestamps = kind;
      const std::vector<Outcome> want = singles(m, a, &o.params);
      log.clear();
      std::vector<Outcome> got;
      ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
      EXPECT_EQ(got, want);
      EXPECT_EQ(got[0].text, "hello world");
      // The result names a language only when it was detected; a language set by the caller is not
      // echoed.
      EXPECT_EQ(got[1].language, language[0] == '\0' ? "de" : "");
      // The last field follows the requested timestamp kind, so the line also shows that the
      // option reached the batch.
      EXPECT_NE(summary().find("n=3 batched=3 serial=0 tiers=6 want_ts=" +
                               std::string(kind == TRANSCRIBE_TIMESTAMPS_SEGMENT ? "1" : "0")),
                std::string::npos)
          << summary();
    }
  }
  // The batched caches stay and are reused by a call of the same shape.
  EXPECT_EQ(m.whisper()->kv.n_seq, 3);
  const ggml_backend_buffer_t buffer = m.whisper()->kv.buffer;
  RunOptions o;
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, a, &o.params, got), 0);
  // The same buffer handle means that the cache was not allocated again.
  EXPECT_EQ(m.whisper()->kv.buffer, buffer);
  EXPECT_EQ(got[2].text, "hello world");
}

TEST_F(WhisperRunBatch, LongUtterancesGoToTheSingleRun) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  // One window is batched, one sample more is the serial remainder's.
  const Audio mixed = lengths({kWindowSamples, kWindowSamples + 1, 8000});
  const std::vector<Outcome> want = singles(m, mixed, &o.params);
  log.clear();
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, mixed, &o.params, got), 0) << log.dump();
  EXPECT_EQ(got, want);
  EXPECT_NE(summary().find("n=3 batched=2 serial=1"), std::string::npos) << summary();

  // Nothing fits a window: every utterance is a single run, no summary.
  const Audio longer = lengths({kWindowSamples + 1, 2 * kWindowSamples});
  const std::vector<Outcome> want_long = singles(m, longer, &o.params);
  log.clear();
  ASSERT_EQ(batch(m, longer, &o.params, got), 0) << log.dump();
  EXPECT_EQ(got, want_long);
  // No line is logged here, not even one with batched=0.
  EXPECT_EQ(summary(), "");
}

TEST_F(WhisperRunBatch, TextAfterAClosedSegmentIsDecodedAgainBySingleRuns) {
  // The doubled timestamp closes a segment at 1.00 s, and the text after it has no closing time
  // before the end token.
  testkit::WhisperScript script;
  script.want(0, testkit::kScriptDe)
      .want(2, whisper_ts(0.0))
      .want(3, kScriptHello)
      .want(4, whisper_ts(1.0))
      .want(5, whisper_ts(1.0))
      .want(6, kScriptWorld)
      .want(7, kWhisperEot);
  ScriptedModel m(script);
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  // 0.75 s and 1.25 s, so one utterance ends before the scripted closing time and the other after
  // it.
  const Audio a = lengths({12000, 20000});
  const std::vector<Outcome> want = singles(m, a, &o.params);
  log.clear();
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
  EXPECT_EQ(got, want);
  // The counts overlap: both rows are decoded in the batch and then once more on their own, so
  // batched and serial add up to 4 for n=2.
  EXPECT_NE(summary().find("n=2 batched=2 serial=2"), std::string::npos) << summary();
}

TEST_F(WhisperRunBatch, SilentUtterancesAreEmpty) {
  // <|nospeech|> dominates the row after the start token; the decoded
  // tokens are improbable (a weak <|0.00|>, then a weak end of text).
  testkit::WhisperScript script;
  script.want(0, testkit::kWhisperNoSpeech).want(2, whisper_ts(0.0)).want(3, kWhisperEot);
  // A small gain keeps the scripted token the likeliest while giving it a low probability, which
  // silence detection needs besides the strong no-speech token.
  script.gain[whisper_ts(0.0)] = 0.02f;
  script.gain[kWhisperEot] = 0.02f;
  ScriptedModel m(script);
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  const Audio a = lengths({8000, 16000});
  for (int32_t kind : {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_NONE}) {
    RunOptions o;
    o.params.timestamps = kind;
    const std::vector<Outcome> want = singles(m, a, &o.params);
    log.clear();
    std::vector<Outcome> got;
    ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
    EXPECT_EQ(got, want);
    EXPECT_NE(summary().find("batched=2 serial=0"), std::string::npos) << summary();
    for (const Outcome& r : got) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.text, "");
      // The two kinds differ for silence: with segment times the list is empty, without them there
      // is one empty segment from 0 to 0.
      if (kind == TRANSCRIBE_TIMESTAMPS_SEGMENT) { EXPECT_TRUE(r.segments.empty()); }
      else EXPECT_EQ(r.segments, (std::vector<Segment>{{"", 0, 0}}));
    }
  }
}

TEST_F(WhisperRunBatch, SeedZeroIsFixedAndAbortLeavesResultsAlone) {
  // Random weights sample to the token cap; two calls with seed 0 agree.
  testkit::WhisperFixture f = testkit::small_whisper_fixture();
  ScriptedModel m(testkit::whisper_gguf(f), TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  // Zero is used as a seed like another number and does not ask for a random one. At temperature 1
  // the tokens are really drawn, so equal outcomes depend on the seed.
  o.ext.seed = 0;
  o.ext.temperature = 1.0f;
  // Without an increment there is no retry at a higher temperature.
  o.ext.temperature_inc = 0.0f;
  o.params.language = "en";
  const Audio a = lengths({8000, 12000});
  std::vector<Outcome> first, second;
  ASSERT_EQ(batch(m, a, &o.params, first), 0) << log.dump();
  ASSERT_EQ(batch(m, a, &o.params, second), 0) << log.dump();
  EXPECT_EQ(first, second);
  EXPECT_NE(summary().find("batched=2"), std::string::npos) << summary();

  // An abort during a pass: 13, nothing appended.
  int calls = 0;
  m.session->abort_user_data = &calls;
  // The first six polls let the work go on and the seventh stops it. The counter travels through
  // the user pointer, since a lambda that captures could not be stored as a plain function
  // pointer.
  m.session->abort_callback = [](void* user) { return ++*static_cast<int*>(user) > 6; };
  const size_t before = m.session->batch_results.size();
  std::vector<Outcome> got;
  EXPECT_EQ(batch(m, a, &o.params, got), TRANSCRIBE_ERR_ABORTED);
  // Rows already decoded when the abort arrives are dropped too; the call does not append part of
  // a batch.
  EXPECT_EQ(m.session->batch_results.size(), before);
  EXPECT_EQ(m.session->aborted, 1);
  EXPECT_GT(calls, 6);
}

TEST_F(WhisperRunBatch, RandomWeightsDecodeLikeSingleRuns) {
  // Unlike the scripted models, random weights listen to the audio: every
  // step's cross attention must see its own row's frames and only those.
  ScriptedModel m(testkit::whisper_gguf(testkit::small_whisper_fixture()), TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  // Greedy decoding with no retry, so a difference can only come from the logits and not from a
  // draw.
  o.ext.temperature = 0.0f;
  o.ext.temperature_inc = 0.0f;
  o.params.language = "en";
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  // The rows are uneven on purpose: with equal lengths, a step that looked at another row's
  // padding could go unnoticed.
  const Audio a = lengths({kWindowSamples, 12000, 5000});
  const std::vector<Outcome> want = singles(m, a, &o.params);
  log.clear();
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
  EXPECT_NE(summary().find("n=3 batched=3 serial=0"), std::string::npos) << summary();
  // Fatal, because the loop below indexes both lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].raw_text, want[i].raw_text) << "row " << i;
    // Two empty texts would be equal as well, so this keeps the comparison above from passing on
    // no output.
    EXPECT_FALSE(got[i].raw_text.empty()) << "row " << i;
  }
}

// Whole-call fallback: the seam is on, so only the row's own condition
// sends the call to the single runs.
TEST_F(WhisperRunBatch, FallbackCasesEqualSingleRuns) {
  // Static, so that the lambdas in the table can name the arrays without capturing them.
  static const int32_t prev_first[] = {testkit::kWhisperPrevSot, 1000};
  static const int32_t outside[] = {1000, testkit::kWhisperVocab};
  struct Case {
    const char* what;
    // Changes the script before the model is built from it, while the next member changes the
    // options or the loaded model. Either may be empty and is then skipped, as calling an empty
    // std::function throws.
    std::function<void(testkit::WhisperScript&)> script;
    std::function<void(RunOptions&, ScriptedModel&)> edit;
    // Only the first case turns this off; the others leave it on so that the CPU backend is not
    // what causes the fallback.
    bool seam = true;
  };
  const Case cases[] = {
      {"cpu backend without the seam", {}, {}, false},
      {"flash off", {}, [](RunOptions&, ScriptedModel& m) { m.whisper()->flash_attn_dec = false; }},
      {"word timestamps", {}, [](RunOptions& o, ScriptedModel&) { o.params.timestamps = TRANSCRIBE_TIMESTAMPS_WORD; }},
      {"all segments without conditioning", {}, [](RunOptions& o, ScriptedModel&) { o.ext.prompt_condition = 1; }},
      {"english-only translate", [](testkit::WhisperScript& s) { s.fixture.multilingual = false; },
       [](RunOptions& o, ScriptedModel&) { o.params.task = TRANSCRIBE_TASK_TRANSLATE; }},
      {"english-only given de", [](testkit::WhisperScript& s) { s.fixture.multilingual = false; },
       [](RunOptions& o, ScriptedModel&) { o.params.language = "de"; }},
      {"unknown language", {}, [](RunOptions& o, ScriptedModel&) { o.params.language = "xx"; }},
      {"glossary without startofprev", [](testkit::WhisperScript& s) { s.startofprev = false; },
       [](RunOptions& o, ScriptedModel&) { o.params.prompt = "hello"; }},
      {"initial prompt without startofprev", [](testkit::WhisperScript& s) { s.startofprev = false; },
       [](RunOptions& o, ScriptedModel&) { o.ext.initial_prompt = "hello"; }},
      {"prompt tokens starting with startofprev", {},
       [](RunOptions& o, ScriptedModel&) {
         o.ext.prompt_tokens = prev_first;
         o.ext.n_prompt_tokens = 2;
       }},
      {"prompt token of vocab_size", {},
       [](RunOptions& o, ScriptedModel&) {
         o.ext.prompt_tokens = outside;
         o.ext.n_prompt_tokens = 2;
       }},
  };
  const Audio a = lengths({8000, 16000});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::WhisperScript script = testkit::hello_world_script();
    if (c.script) c.script(script);
    // A new model for each case keeps a changed setting, such as flash attention, from reaching
    // the next one.
    ScriptedModel m(script);
    ASSERT_TRUE(m.ok()) << log.dump();
    m.whisper()->batch_any_backend = c.seam;
    RunOptions o;
    if (c.edit) c.edit(o, m);
    const std::vector<Outcome> want = singles(m, a, &o.params);
    log.clear();
    std::vector<Outcome> got;
    // The call succeeds even where the utterances fail: their errors are stored in the appended
    // results.
    ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
    EXPECT_EQ(got, want);
    EXPECT_EQ(summary(), "");
    // Matched by the case's label, so renaming the case would skip this check without a failure.
    // It makes sure that both paths agree on the error and not on some text.
    if (std::string(c.what) == "prompt token of vocab_size") {
      for (const Outcome& r : got) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    }
  }

  // A single utterance, and items without audio next to recognised ones.
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  std::vector<Outcome> got;
  const Audio one = lengths({8000});
  const std::vector<Outcome> want_one = singles(m, one, &o.params);
  log.clear();
  ASSERT_EQ(batch(m, one, &o.params, got), 0);
  EXPECT_EQ(got, want_one);
  EXPECT_EQ(summary(), "");
  // An empty utterance in the middle and a null one at the end: both must keep their places in the
  // results.
  const Audio gaps = {audio(8000), {}, audio(8000)};
  const std::vector<bool> null = {false, false, true};
  const std::vector<Outcome> want_gaps = singles(m, gaps, &o.params, null);
  ASSERT_EQ(batch(m, gaps, &o.params, got, null), 0) << log.dump();
  EXPECT_EQ(got, want_gaps);
  EXPECT_EQ(got[0].text, "hello world");
  EXPECT_EQ(got[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(got[2].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // A bad extension: its status, nothing appended.
  o.ext.struct_size = 8;
  const size_t before = m.session->batch_results.size();
  EXPECT_EQ(batch(m, one, &o.params, got), TRANSCRIBE_ERR_STRUCT_SIZE);
  EXPECT_EQ(m.session->batch_results.size(), before);
  // The size is put right first, so that the wrong tag is the only fault left for the next call.
  o.ext.struct_size = sizeof o.ext;
  o.ext.tag = 0x1234;
  EXPECT_EQ(batch(m, one, &o.params, got), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(m.session->batch_results.size(), before);
}

// On the software Vulkan device (its own ctest entry): the lock-step path
// without the seam gives exactly the single runs on the same device.
class WhisperRunBatchVulkan : public WhisperRunBatch {
 protected:
  // Hides the base version, which would set up the CPU backends only; the test starts the backends
  // itself.
  static void SetUpTestSuite() { setenv("TRANSCRIBE_PERF_DEBUG", "1", 1); }
};

TEST_F(WhisperRunBatchVulkan, BatchEqualsSingleRunsOnTheDevice) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::WhisperScript script = testkit::hello_world_script();
  script.fixture.matrix = GGML_TYPE_F16;
  script.fixture.conv = GGML_TYPE_F16;
  // The seam stays off here, so lock-step decoding has to be chosen because of the device that the
  // automatic request finds.
  ScriptedModel m(testkit::whisper_scripted_gguf(script), TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  const Audio a = lengths({kWindowSamples, 16000, 4000});
  const std::vector<Outcome> want = singles(m, a, &o.params);
  log.clear();
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
  EXPECT_EQ(got, want);
  EXPECT_NE(summary().find("n=3 batched=3 serial=0"), std::string::npos) << summary() << log.dump();
  // Shows that the batch left a cache for three sequences, which the single run below cannot keep.
  EXPECT_EQ(m.whisper()->kv.n_seq, 3);
  // A single run afterwards makes its own cache and still agrees.
  const std::vector<Outcome> again = singles(m, {a[1]}, &o.params);
  EXPECT_EQ(m.whisper()->kv.n_seq, 1);
  // The utterance decoded alone after the batch must equal its result from before it, so nothing
  // of the batched state may leak into a later run.
  EXPECT_EQ(again[0], want[1]);
}

// Runs with TRANSCRIBE_DUMP_DIR set (its own ctest entry): the single runs
// turn dumping on, and a dumping session never takes the lock-step path.
class WhisperRunBatchDump : public WhisperRunBatch {};

TEST_F(WhisperRunBatchDump, DumpingSendsTheCallToSingleRuns) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  // With the seam on, dumping is the one thing left to keep this call off the lock-step path.
  m.whisper()->batch_any_backend = true;
  RunOptions o;
  const Audio a = lengths({8000, 16000});
  const std::vector<Outcome> want = singles(m, a, &o.params);
  // Stops the test if the environment did not turn dumping on; the comparison below would then say
  // nothing about it. The single runs have to come first, since they are what activates it.
  ASSERT_TRUE(transcribe::dump_active());
  log.clear();
  std::vector<Outcome> got;
  ASSERT_EQ(batch(m, a, &o.params, got), 0) << log.dump();
  EXPECT_EQ(got, want);
  EXPECT_EQ(summary(), "");
}

}  // namespace
