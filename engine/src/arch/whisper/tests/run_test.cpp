// Whisper runs through the C interface on scripted models (CPU): the main
// road, options and refusals, long form, the temperature fallback and the
// silence test, conditioning, abort, reuse and the timing report.
#include "run_fixture.hpp"

#include "arch/whisper/run.hpp"
#include "kit/engine/fake_family.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace {

using namespace whisper_run_test;
using testkit::kScriptHello;
using testkit::kScriptWorld;
using testkit::kWhisperEot;
using testkit::whisper_ts;
namespace w = transcribe::whisper;

// 32000 samples over 200 frames make a hop of 160 samples, or 10 ms a frame. The frame counts and
// segment times expected below follow from this.
constexpr int kWindowSamples = 32000;  // the short-window fixture: 2 s, 200 frames

// The backends are set up once, before the first test of the suite. Each test gets a log capture
// of its own, which the assertions print when they fail.
class WhisperRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::LogCapture log;
};

// The main road and the outcome of each timestamp kind on one model.
TEST_F(WhisperRun, HelloWorldWithTimestampsAndDetectedLanguage) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.raw_text, "<|0.00|>hello world<|1.00|>");
  EXPECT_EQ(r.language, "de");
  EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 1000}}));
  EXPECT_GT(r.timings.mel_ms, 0.0f);
  EXPECT_GT(r.timings.encode_ms, 0.0f);
  EXPECT_GT(r.timings.decode_ms, 0.0f);
  ASSERT_EQ(m.trace.windows.size(), 1u);
  const w::WhisperWindowTrace& win = m.trace.windows[0];
  // With segment timestamps the input ends at the task token. The three tokens fill positions 0 to
  // 2, so the row at position 2 gives the first sampled token.
  EXPECT_EQ(win.decoder_input,
            (std::vector<int32_t>{testkit::kWhisperSot, testkit::kScriptDe, testkit::kWhisperTranscribe}));
  ASSERT_EQ(win.attempts.size(), 1u);
  EXPECT_TRUE(win.attempts[0].ended);
  // The samples are the opening timestamp, two words, the closing timestamp and the end token,
  // which is counted although it does not show in raw_text.
  EXPECT_EQ(win.attempts[0].n_sampled, 5);
  EXPECT_FALSE(win.persistent_step);

  // A given language is used, not reported.
  o.params.language = "de";
  const Result given = run(m, audio(16000), o);
  ASSERT_EQ(given.status, 0) << log.dump();
  EXPECT_EQ(given.text, "hello world");
  EXPECT_EQ(given.language, "");

  // Word and token timestamps exceed what the model offers: the core refuses.
  for (int32_t kind : {TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_TOKEN}) {
    o.params.timestamps = kind;
    EXPECT_EQ(run(m, audio(16000), o).status, TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS) << kind;
  }
}

// Two language tokens of the same logit: the one the model lists first.
TEST_F(WhisperRun, EqualLanguageLogitsPickTheFirstListed) {
  constexpr int32_t kEs = testkit::kWhisperFirstLanguage + 3;
  testkit::WhisperScript s = testkit::hello_world_script();
  // This adds a second wanted token at position 0, next to the German one already in the script,
  // so the two tie.
  s.want(0, kEs);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.language, "de");
  // The choice must also reach the decoder input, where the language sits right after the start
  // token.
  EXPECT_EQ(m.trace.windows.at(0).decoder_input.at(1), testkit::kScriptDe);
}

TEST_F(WhisperRun, WithoutTimestampsOneSegmentOfZeroTimes) {
  testkit::WhisperScript s;
  // A script position is the decoder position whose row gives the next token. The input here is
  // sot, de, transcribe and notimestamps at 0 to 3, so "hello" is read from row 3. Row 0 serves
  // the language detection.
  s.want(0, testkit::kScriptDe).want(3, kScriptHello).want(4, kScriptWorld).want(5, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.raw_text, "hello world");
  EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 0}}));
  EXPECT_EQ(m.trace.windows.at(0).decoder_input.back(), testkit::kWhisperNoTimestamps);

  // Called directly, word timestamps are refused without a message and
  // token timestamps decode as none.
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  const std::vector<float> pcm = audio(16000);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  log.clear();
  // This goes past the C interface, where the core would refuse the kind before the family code
  // saw it. The log was cleared just before, so a count of zero speaks for this call alone.
  EXPECT_EQ(w::run(m.session, pcm.data(), 16000, &p), TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_ERROR, ""), 0u) << log.dump();
  p.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  ASSERT_EQ(w::run(m.session, pcm.data(), 16000, &p), 0) << log.dump();
  const Result direct = read_result(m.session, 0);
  EXPECT_EQ(direct.text, "hello world");
  EXPECT_EQ(direct.kind, TRANSCRIBE_TIMESTAMPS_NONE);
  // The core releases the compute state after a run through the C interface. A direct call skips
  // that step, so the test does it.
  m.session->release_compute();
}

TEST_F(WhisperRun, AutoWithPrefixDecodesWithoutTimestamps) {
  // " t" is one token: the input is sot, de, transcribe, notimestamps, " t".
  testkit::WhisperScript s;
  // The prefix makes the input five tokens long, positions 0 to 4, so the script starts one
  // position later than it would without a prefix.
  s.want(0, testkit::kScriptDe).want(4, kScriptHello).want(5, kScriptWorld).want(6, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  o.params.prefix = "t";
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  // The prefix token " t" stays in the raw text, while the plain text holds only what was decoded
  // after it.
  EXPECT_EQ(r.raw_text, " thello world");
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_NONE);
  EXPECT_EQ(m.trace.windows.at(0).decoder_input,
            (std::vector<int32_t>{testkit::kWhisperSot, testkit::kScriptDe, testkit::kWhisperTranscribe,
                                  testkit::kWhisperNoTimestamps, 256}));
}

TEST_F(WhisperRun, EnglishOnlyModel) {
  testkit::WhisperScript s;
  s.fixture.multilingual = false;
  // The input of this model is the start token alone, so the first sampled token comes from row 0
  // and no row is spent on language detection.
  s.want(0, whisper_ts(0.0)).want(1, kScriptHello).want(2, kScriptWorld).want(3, whisper_ts(1.0)).want(4, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  const std::vector<float> pcm = audio(16000);
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  p.language = "en";
  ASSERT_EQ(w::run(m.session, pcm.data(), 16000, &p), 0) << log.dump();
  EXPECT_EQ(read_result(m.session, 0).text, "hello world");
  EXPECT_EQ(read_result(m.session, 0).language, "");
  EXPECT_EQ(m.trace.windows.at(0).decoder_input, std::vector<int32_t>{testkit::kWhisperSot});

  struct Case {
    const char* language;
    int32_t task;
    const char* message;
  };
  // The first case shows that the language match is case-sensitive. The second clears the
  // language, so that only the translate task is left to refuse.
  for (const Case& c :
       {Case{"EN", 0, "whisper run: language 'EN' is not supported by this non-multilingual model (only 'en')"},
        Case{nullptr, 1, "whisper run: this model does not support translate (non-multilingual variant)"}}) {
    // Without this a message from an earlier case could satisfy the check.
    log.clear();
    p.language = c.language;
    p.task = c.task;
    EXPECT_EQ(w::run(m.session, pcm.data(), 16000, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
  m.session->release_compute();
}

// Refusals that need a model of their own shape or a run option.
TEST_F(WhisperRun, RefusedRuns) {
  const std::vector<float> pcm = audio(16000);
  {
    testkit::WhisperScript s = testkit::hello_world_script();
    // Without language tokens in the file the decoder input cannot be built. The model still
    // loads, and the failure comes only with the run.
    s.languages = false;
    ScriptedModel m(s);
    ASSERT_TRUE(m.ok()) << log.dump();
    RunOptions o;
    EXPECT_EQ(run(m, pcm, o).status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token"));
  }
  {
    testkit::WhisperScript s = testkit::hello_world_script();
    s.startofprev = false;
    ScriptedModel m(s);
    ASSERT_TRUE(m.ok()) << log.dump();
    RunOptions o;
    // A prompt has to be introduced by the startofprev token, so asking for one is what makes this
    // model unusable; the refusal comes before any window is traced.
    o.ext.initial_prompt = "hello";
    log.clear();
    EXPECT_EQ(run(m, pcm, o).status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "whisper run: model has no <|startofprev|> token; initial_prompt / "
                        "condition_on_prev_tokens unavailable"));
    EXPECT_TRUE(m.trace.windows.empty());
  }
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  {
    RunOptions o;
    // The extension's initialiser leaves condition_on_prev_tokens off, so setting this option
    // alone makes the pair contradictory.
    o.ext.prompt_condition = 1;
    log.clear();
    EXPECT_EQ(run(m, pcm, o).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF "
                        "parity)"));
    EXPECT_EQ(m.whisper()->n_windows, 0);
  }
  {
    // An id outside the embedding never reaches the decoder.
    RunOptions o;
    // Ids run from 0 to 51864, so the vocabulary size itself is the smallest id that is too large.
    // It stands second, and the message must name index 1.
    const int32_t ids[] = {kScriptHello, testkit::kWhisperVocab};
    o.ext.prompt_tokens = ids;
    o.ext.n_prompt_tokens = 2;
    log.clear();
    EXPECT_EQ(run(m, pcm, o).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: prompt_tokens[1] = 51865 is outside the vocabulary (51865)"));
  }
  {
    // A decoder input longer than the decoder's positions.
    RunOptions o;
    std::vector<int32_t> ids(460, kScriptHello);
    o.ext.prompt_tokens = ids.data();
    o.ext.n_prompt_tokens = ids.size();
    // The cap is raised along with the prompt so that all 460 ids are kept. With startofprev
    // before them and sot, language and task after them the input is 460 + 1 + 3 = 464 tokens,
    // more than the 448 positions.
    o.ext.max_prev_context_tokens = 460;
    log.clear();
    EXPECT_EQ(run(m, pcm, o).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length 464 exceeds decoder context 448"))
        << log.dump();
  }
}

// The prompt of the extension heads the first window's decoder input.
TEST_F(WhisperRun, ExtensionPromptTokensPrecedeTheStart) {
  testkit::WhisperScript s;
  // The prompt moves the start: startofprev and two ids take positions 0 to 2, the start sequence
  // 3 to 5, so the first sampled token is read from row 5.
  s.want(0, testkit::kScriptDe).want(5, whisper_ts(0.0)).want(6, kScriptHello).want(7, whisper_ts(0.5));
  s.want(8, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.language = "de";
  const int32_t ids[] = {kScriptWorld, kScriptHello};
  o.ext.prompt_tokens = ids;
  o.ext.n_prompt_tokens = 2;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello", 0, 500}}));
  EXPECT_EQ(m.trace.windows.at(0).decoder_input,
            (std::vector<int32_t>{testkit::kWhisperPrevSot, kScriptWorld, kScriptHello, testkit::kWhisperSot,
                                  testkit::kScriptDe, testkit::kWhisperTranscribe}));
  // The length counts the startofprev token as well as the two ids.
  EXPECT_EQ(m.trace.windows.at(0).prompt_length, 3);
}

TEST_F(WhisperRun, LongFormWindows) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;

  // Exactly one window of samples: the short form, padded to W frames.
  Result r = run(m, audio(kWindowSamples), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  ASSERT_EQ(m.trace.windows.size(), 1u);
  EXPECT_EQ(m.trace.windows[0].n_frames, 200);

  // One hop more: the long form over the input as it is, 201 frames, the
  // second window one frame long and padded with zero frames.
  const std::vector<float> pcm = audio(kWindowSamples + 160);
  r = run(m, pcm, o);
  ASSERT_EQ(r.status, 0) << log.dump();
  ASSERT_EQ(m.trace.windows.size(), 2u);
  // Seek moves by the full 200 frames although the closing timestamp of the first window is 1.00
  // s, or frame 100.
  EXPECT_EQ(m.trace.windows[1].seek, 200);
  EXPECT_EQ(m.trace.windows[1].n_frames, 1);
  // The second segment is shifted by 200 frames of 10 ms, from 0-1000 to 2000-3000 ms. Its end is
  // not cut to the input, which stops at 2010 ms. The raw text keeps the times relative to each
  // window.
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 1000}, {"hello world", 2000, 3000}}));
  EXPECT_EQ(r.text, "hello worldhello world");  // "hello" has no leading space
  EXPECT_EQ(r.raw_text, "<|0.00|>hello world<|1.00|><|0.00|>hello world<|1.00|>");
  EXPECT_EQ(m.whisper()->n_windows, 2);

  // The last window's encoder output is that of its frame followed by zeros.
  WhisperSession* s = m.whisper();
  // The features lie frame after frame, 80 values each, so frame 200 begins at index 200 * 80.
  ASSERT_EQ(s->mel_features.size(), 201u * 80u);
  const size_t n_out = static_cast<size_t>(s->enc_out_ne0) * static_cast<size_t>(s->enc_out_ne1);
  std::vector<float> got(n_out);
  ggml_backend_tensor_get(s->enc_out, got.data(), 0, n_out * sizeof(float));
  // The expected input is built by hand: the single real frame in front, then 199 frames of zeros.
  std::vector<float> window(200 * 80, 0.0f);
  std::copy_n(s->mel_features.begin() + 200 * 80, 80, window.begin());
  transcribe_session* other = nullptr;
  // A second session has its own encoder output, so encoding here leaves the tensor read above
  // alone.
  ASSERT_EQ(transcribe_session_init(m.model, nullptr, &other), 0);
  // Declared after the model, the guard is destroyed first, so the session is freed before the
  // model even when an assertion leaves the test early.
  std::unique_ptr<transcribe_session, void (*)(transcribe_session*)> guard(other, transcribe_session_free);
  auto* os = dynamic_cast<WhisperSession*>(other);
  int T = 0;
  ASSERT_EQ(w::encode(*os, *dynamic_cast<const w::WhisperModel*>(m.model), window.data(), 80, 200, false, &T), 0);
  std::vector<float> want(n_out);
  ggml_backend_tensor_get(os->enc_out, want.data(), 0, n_out * sizeof(float));
  // Exact equality is meant: the same model, backend and input values must give the same floats,
  // and stale or misplaced padding would show as a difference.
  EXPECT_EQ(got, want);
}

TEST_F(WhisperRun, StandardWindowGeometryWhenTheFileGivesNone) {
  testkit::WhisperScript s = testkit::hello_world_script();
  s.fixture.short_window = false;
  testkit::GgufBuilder b = testkit::whisper_scripted_gguf(s);
  // Both window sizes are written as zero, so the run has to fall back to its standard window:
  // 3000 frames, 30 s at 10 ms a frame. The encoder halves that to 1500 positions.
  b.u32("stt.frontend.nb_max_frames", 0).u32("stt.frontend.n_samples", 0);
  ScriptedModel m(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 1000}}));
  ASSERT_EQ(m.trace.windows.size(), 1u);
  EXPECT_EQ(m.trace.windows[0].n_frames, 3000);
  EXPECT_EQ(m.whisper()->enc_n_frames, 1500);
}

TEST(WhisperRunOptions, TemperatureListAndInitialTimestampCap) {
  using transcribe::whisper_temperature_list;
  // From 0.0 in steps of 0.2 up to and including 1.0 there are six values, so rounding in the sums
  // must not lose the last one.
  EXPECT_EQ(whisper_temperature_list(0.0f, 0.2f).size(), 6u);
  EXPECT_FLOAT_EQ(whisper_temperature_list(0.0f, 0.2f).back(), 1.0f);
  EXPECT_EQ(whisper_temperature_list(0.0f, 0.0f), std::vector<float>{0.0f});
  // A step of zero or below, or a start already above 1.0, leaves the start value as the only
  // entry.
  EXPECT_EQ(whisper_temperature_list(0.5f, -1.0f), std::vector<float>{0.5f});
  EXPECT_EQ(whisper_temperature_list(1.5f, 0.2f), std::vector<float>{1.5f});
  // A step below the precision of the sum ends the list instead of hanging.
  EXPECT_EQ(whisper_temperature_list(0.9f, 1e-9f), std::vector<float>{0.9f});

  using transcribe::whisper_initial_timestamp_cap;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float seconds;
    int cap;
  };
  // The cap counts timestamp steps of 0.02 s: 1.0 s gives 50 and 0.3 s gives 15. Negative,
  // infinite and NaN input gives -1, which keeps it apart from the valid cap 0. A huge finite
  // value is limited to the second argument.
  for (const Case& c : {Case{1.0f, 50}, Case{0.3f, 15}, Case{0.0f, 0}, Case{nan, -1}, Case{-1.0f, -1},
                        Case{std::numeric_limits<float>::infinity(), -1}, Case{1e30f, 51865}})
    EXPECT_EQ(whisper_initial_timestamp_cap(c.seconds, 51865), c.cap) << c.seconds;
}

// Repetition that no temperature cures: every attempt is tried, the last
// one stands.
TEST_F(WhisperRun, FallbackThroughEveryTemperature) {
  testkit::WhisperScript s;
  // Rows 3 to 62 want "hello", which makes 60 tokens before the end token at row 63.
  s.want(0, testkit::kScriptDe).want_range(3, 62, kScriptHello).want(63, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  // A reference into the trace, which the next run fills anew; it is not used after that run.
  const auto& attempts = m.trace.windows.at(0).attempts;
  ASSERT_EQ(attempts.size(), 6u);
  for (size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_NEAR(attempts[i].temperature, 0.2 * static_cast<double>(i), 1e-6);
    // Sixty equal words compress too well at every temperature, as "hello" wins even when sampled.
    // So each of the attempts at 0.0, 0.2 and on to 1.0 fails the same test.
    EXPECT_GT(attempts[i].compression_ratio, 2.4f);
    EXPECT_EQ(attempts[i].n_tokens, 60);
  }
  EXPECT_EQ(m.whisper()->timing_slots[9].count, 6);

  o.ext.temperature_inc = 0.0f;
  r = run(m, audio(16000), o);
  ASSERT_EQ(m.trace.windows.at(0).attempts.size(), 1u);
  // A start above 1.0 yields a list of one temperature, so there is no second attempt despite the
  // positive step and the failed test.
  o.ext.temperature = 1.5f;
  o.ext.temperature_inc = 0.2f;
  r = run(m, audio(16000), o);
  ASSERT_EQ(m.trace.windows.at(0).attempts.size(), 1u);
  EXPECT_FLOAT_EQ(m.trace.windows[0].attempts[0].temperature, 1.5f);
}

// 256 tied tokens: greedy repeats the first (too compressible), sampling
// spreads over all of them (never probable enough for the defaults): every
// attempt fails and the tokens of the last stand.
TEST_F(WhisperRun, WhenEveryAttemptFailsTheLastStands) {
  testkit::WhisperScript s;
  s.group = true;
  // Rows 3 to 42 give 40 tokens, each chosen among the tied ones, and row 43 ends the attempt.
  s.want(0, testkit::kScriptDe).want_range(3, 42, testkit::kScriptGroupFirst).want(43, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  const auto& attempts = m.trace.windows.at(0).attempts;
  ASSERT_EQ(attempts.size(), 6u);
  EXPECT_EQ(attempts[0].tokens, std::vector<int32_t>(40, testkit::kScriptGroupFirst));
  EXPECT_GT(attempts[0].compression_ratio, 2.4f);
  EXPECT_NE(attempts[5].tokens, attempts[0].tokens);
  // At temperature 1.0 each of 256 tied tokens has a probability of at most 1/256, a
  // log-probability of about -5.5, far below -1.
  EXPECT_LT(attempts[5].avg_logprob, -1.0f);
  const std::vector<int32_t>& last = attempts[5].tokens;
  // Decoding the tokens of the sixth attempt by hand shows that the result holds these and not the
  // tokens of an earlier attempt.
  EXPECT_EQ(r.raw_text, m.model->tokenizer()->decode(last.data(), static_cast<int>(last.size())));
}

TEST_F(WhisperRun, AnAttemptWithoutEndStopsAfter256Iterations) {
  testkit::WhisperScript s;
  // The start row is position 2, as timestamps are on. "hello" is wanted up to position 447, the
  // last the decoder has, so no end token ever comes from the script.
  s.want(0, testkit::kScriptDe).want(2, whisper_ts(0.0)).want_range(3, 447, kScriptHello);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  // With a single temperature the repetition cannot start further attempts, which would each run
  // to the limit as well.
  o.ext.temperature_inc = 0.0f;
  const Result r = run(m, audio(16000), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  const w::WhisperAttemptTrace& a = m.trace.windows.at(0).attempts.at(0);
  EXPECT_FALSE(a.ended);
  EXPECT_EQ(a.n_tokens, 256);   // <|0.00|> and 255 times "hello"
  EXPECT_EQ(a.n_sampled, 257);  // the 257th, dropped, still counts
  // The first token is sampled from the prompt's row and each later one needs a step: 257 samples
  // take 256 steps.
  EXPECT_EQ(m.whisper()->timing_slots[14].count, 256);
  // No closing timestamp: one segment over half the window's frames.
  ASSERT_EQ(r.segments.size(), 1u);
  // Half of 200 frames is 100 timestamp steps of 0.02 s, so the segment ends at 2000 ms, the end
  // of the window, although the input is only one second long.
  EXPECT_EQ(r.segments[0].t1_ms, 2000);
}

// No-speech probability about 1 at the start row, then a flat first step
// (average log-probability about -2): the window is skipped.
TEST_F(WhisperRun, SilentWindowsAreSkipped) {
  testkit::WhisperScript s;
  // Row 0 belongs to the start token, where the no-speech probability is read. Nothing is wanted
  // at row 2, the first one sampled from, which makes that step flat; row 3 then ends the attempt.
  s.want(0, testkit::kWhisperNoSpeech).want(3, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  // The language is given, so row 0 is not needed for detection and can carry the no-speech token.
  o.params.language = "de";
  // Conditioning is on, so the empty prompt of the second window checked below is due to the skip
  // and not to the option.
  o.ext.condition_on_prev_tokens = 1;
  const Result r = run(m, audio(kWindowSamples + 160), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.segments.empty());
  EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  ASSERT_EQ(m.trace.windows.size(), 2u);
  for (const w::WhisperWindowTrace& win : m.trace.windows) {
    EXPECT_TRUE(win.skipped);
    EXPECT_GT(win.no_speech, 0.99f);
    // The low log-probability would otherwise call for the next temperature; a silent window is
    // settled after one attempt.
    ASSERT_EQ(win.attempts.size(), 1u);
    EXPECT_LT(win.attempts[0].avg_logprob, -1.0f);
  }
  // Seek moved by the whole window, and no history came of the first.
  EXPECT_EQ(m.trace.windows[1].seek, 200);
  EXPECT_EQ(m.trace.windows[1].prompt_length, 0);

  // Without timestamps a silent run still has its one segment.
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  // Without timestamps the input is one token longer, so sampling starts at row 3, which wants the
  // end token at once and leaves the text empty.
  const Result none = run(m, audio(16000), o);
  ASSERT_EQ(none.status, 0) << log.dump();
  EXPECT_EQ(none.segments, (std::vector<Segment>{{"", 0, 0}}));
  EXPECT_EQ(none.kind, TRANSCRIBE_TIMESTAMPS_NONE);
}

// Three windows with conditioning. The first (behind a four-token prefix,
// so its positions are its own) holds 256 tied tokens of a modest logit:
// greedy repeats one of them (too compressible) and the log-probability of
// the sampled ones, taken from the logits times T, reaches the threshold
// only from T = 0.6. The second window therefore decodes without history,
// at T = 0; the third carries the whole history.
TEST_F(WhisperRun, AWindowFinishedAtAHighTemperatureIsNotConditionedOn) {
  constexpr int kLength = 40;
  testkit::WhisperScript s;
  s.group = true;
  // The gain is 1/sqrt(63), about 0.126. It takes a logit of 10 * sqrt(63), about 79, down to 10,
  // low enough for the temperature to matter.
  s.gain[testkit::kScriptGroupFirst] = 10.0f / (10.0f * std::sqrt(63.0f));  // logit 10
  // These rows serve the second window, whose four start tokens fill positions 0 to 3.
  s.want(3, kScriptHello).want(4, kScriptWorld).want(5, kWhisperEot);
  // The first window has the four prefix tokens as well, positions 0 to 7, so it samples from row
  // 7: 40 tokens from rows 7 to 46 and the end token from row 47.
  s.want_range(7, 7 + kLength - 1, testkit::kScriptGroupFirst).want(7 + kLength, kWhisperEot);
  ScriptedModel m(s);
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  o.params.language = "de";
  o.params.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  o.params.prefix = "tttt";
  o.ext.condition_on_prev_tokens = 1;
  // Taking the other logits as zero, a tied token has a log-probability of about -7.1 at T = 0.4
  // and about -6.0 at T = 0.6, so -6.5 separates the two.
  o.ext.logprob_thold = -6.5f;
  // 64160 samples are 401 frames, which makes windows of 200, 200 and 1 frames.
  const Result r = run(m, audio(2 * kWindowSamples + 160), o);
  ASSERT_EQ(r.status, 0) << log.dump();
  ASSERT_EQ(m.trace.windows.size(), 3u);
  const auto& w1 = m.trace.windows[0];
  // The attempts run at 0.0, 0.2, 0.4 and 0.6; the last one passes and ends the list early.
  ASSERT_EQ(w1.attempts.size(), 4u);
  EXPECT_FLOAT_EQ(w1.attempts.back().temperature, 0.6f);
  const std::vector<int32_t> start{testkit::kWhisperSot, testkit::kScriptDe, testkit::kWhisperTranscribe,
                                   testkit::kWhisperNoTimestamps};
  const auto& w2 = m.trace.windows[1];
  // Neither the tokens of the first window nor the prefix appear here: the prefix belongs to the
  // first window only.
  EXPECT_EQ(w2.decoder_input, start);
  ASSERT_EQ(w2.attempts.size(), 1u);
  EXPECT_EQ(w2.attempts[0].tokens, (std::vector<int32_t>{kScriptHello, kScriptWorld}));
  // The tokens of the first window were held back from the second but not lost. The third input
  // has startofprev, 40 + 2 tokens of history and the four start tokens, 47 in all.
  std::vector<int32_t> want{testkit::kWhisperPrevSot};
  want.insert(want.end(), w1.attempts.back().tokens.begin(), w1.attempts.back().tokens.end());
  want.push_back(kScriptHello);
  want.push_back(kScriptWorld);
  want.insert(want.end(), start.begin(), start.end());
  EXPECT_EQ(m.trace.windows[2].decoder_input, want);
}

// The window count goes up when a window starts, so a value of 2 means that the first is finished
// and the second under way.
bool abort_in_second_window(void* user) {
  auto* s = static_cast<WhisperSession*>(user);
  return s->n_windows == 2;
}
// The prompt fills three positions, so more than four in the cache means that the first window has
// already fed sampled tokens back to the decoder.
bool abort_in_first_window(void* user) {
  auto* s = static_cast<WhisperSession*>(user);
  return s->n_windows == 1 && s->kv.n_past > 4;
}
bool abort_always(void*) { return true; }

TEST_F(WhisperRun, AbortKeepsTheFinishedWindows) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  WhisperSession* s = m.whisper();
  RunOptions o;
  const std::vector<float> pcm = audio(kWindowSamples + 160);

  // This callback ignores its argument, so no user data is set yet. The run stops before the first
  // window, which leaves the count at 0.
  s->abort_callback = abort_always;
  Result r = run(m, pcm, o);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->n_windows, 0);

  s->abort_callback = abort_in_second_window;
  // The callbacks cast the pointer back to WhisperSession, so it must be stored as exactly that
  // type and set before a run uses them.
  s->abort_user_data = s;
  r = run(m, pcm, o);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
  // An aborted run still reports its finished windows, so text, segments and raw text are those of
  // the first window alone.
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 1000}}));
  EXPECT_EQ(r.raw_text, "<|0.00|>hello world<|1.00|>");

  // Aborted while decoding the first window: its tokens are dropped.
  s->abort_callback = abort_in_first_window;
  r = run(m, pcm, o);
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(r.text, "");
  EXPECT_TRUE(r.segments.empty());
  // The kind is reported even when no segment was kept.
  EXPECT_EQ(r.kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  s->abort_callback = nullptr;
}

TEST_F(WhisperRun, ASecondRunReusesTheCachesAndGivesTheSameResult) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  WhisperSession* s = m.whisper();
  RunOptions o;
  o.ext.seed = 99;
  const std::vector<float> pcm = audio(20000);
  const Result first = run(m, pcm, o);
  ASSERT_EQ(first.status, 0) << log.dump();
  // The buffer handles are compared after the second run: equal handles mean that the cache and
  // the encoder output were not allocated again.
  ggml_backend_buffer_t kv = s->kv.buffer;
  ggml_backend_buffer_t enc = s->enc_out_buffer;
  // Without these checks two null handles would compare equal below and prove nothing.
  ASSERT_NE(kv, nullptr);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(s->sched, nullptr);  // released by the core after the run
  const Result second = run(m, pcm, o);
  ASSERT_EQ(second.status, 0) << log.dump();
  EXPECT_EQ(s->kv.buffer, kv);
  EXPECT_EQ(s->enc_out_buffer, enc);
  EXPECT_EQ(second.text, first.text);
  EXPECT_EQ(second.raw_text, first.raw_text);
  EXPECT_EQ(second.segments, first.segments);
  EXPECT_EQ(second.language, first.language);
}

TEST_F(WhisperRun, TimingReportCountsTheRun) {
  ScriptedModel m(testkit::hello_world_script());
  ASSERT_TRUE(m.ok()) << log.dump();
  RunOptions o;
  // The variable is set for this one run and removed before the status is asserted, as a failed
  // assertion would leave the test with it still set.
  ASSERT_EQ(setenv("TRANSCRIBE_PERF_DEBUG", "1", 1), 0);
  const Result r = run(m, audio(kWindowSamples + 160), o);
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  ASSERT_EQ(r.status, 0) << log.dump();
  int prompts = 0;
  int steps = 0;
  for (const auto& win : m.trace.windows)
    for (const auto& a : win.attempts) {
      ++prompts;
      // The first token of an attempt is sampled from the prompt's output and the others from a
      // step each: 5 - 1 = 4 steps per window, 8 for both.
      steps += a.n_sampled - 1;
    }
  EXPECT_EQ(prompts, 2);
  EXPECT_EQ(steps, 8);
  // The report must agree with the counts taken from the trace above, so the two are checked
  // against each other.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=2  encs=2  crosses=2  prompts=2  steps=8"))
      << log.dump();
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_DEBUG, "[whisper-perf]"), 6u);
  log.clear();
  ASSERT_EQ(run(m, audio(16000), o).status, 0);
  // With the variable gone the same session prints no report, so the setting is not remembered
  // from the earlier run.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_DEBUG, "[whisper-perf]"), 0u);
}

}  // namespace
