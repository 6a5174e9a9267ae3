// Parakeet files with an embedded Sortformer diarizer: loading and its
// refusals, the dispatch of `diarize` on, the speaker-attributed transcripts
// of the scripted models on both per-speaker paths and in both modes, the
// host logic over hand-made probability matrices, and the refused faults.
#include "multitalker_test_util.hpp"

#include "arch/parakeet/multitalker.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/parakeet_scripted/parakeet_diarized.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace multitalker_test;
using testkit::GgufBuilder;
using testkit::ParakeetDiarizedScript;
namespace pk = transcribe::parakeet;

// Tests multi-speaker recognition: a diarizer embedded in the model file says who speaks when, the
// recognizer then runs for each active speaker, and the results are merged by start time. The
// first tests load scripted files, intact and damaged, then run them through the streaming and
// offline paths, in injection and masked mode, which two environment variables select. Later tests
// skip the diarizer and hand probability matrices to the per-speaker code. The last group checks
// the host functions alone: kept frames, time mapping, merging, chunk layout and masking. Speakers
// are counted from 0 inside and from 1 in results.
class ParakeetMultitalker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  // Both variables are read from the process environment, so a value set outside would silently
  // switch the path or the mode under test.
  void SetUp() override {
    unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");
    unsetenv("TRANSCRIBE_MULTITALKER_MODE");
  }
  // The function returns a value, so it uses EXPECT rather than ASSERT; a failed load adds the
  // captured log to the message.
  ModelPtr load(const ParakeetDiarizedScript& script) {
    ModelPtr m;
    EXPECT_EQ(load_file(testkit::parakeet_diarized_gguf(script), dir, m), 0) << log.dump();
    return m;
  }
  testkit::TempFolder dir;
  testkit::LogCapture log;
};

// ---- loading ----

TEST_F(ParakeetMultitalker, DiarizerLoadsUnderTheDefaultOrACustomPrefix) {
  // An empty prefix in the script stands for the default one, "sortformer.".
  for (const char* prefix : {"", "diar.embedded."}) {
    SCOPED_TRACE(prefix);
    ParakeetDiarizedScript script;
    script.prefix = prefix;
    script.max_speakers = 3;
    ModelPtr m = load(script);
    ParakeetModel* pm = as_parakeet(m);
    ASSERT_NE(pm, nullptr);
    ASSERT_NE(pm->diarizer, nullptr);
    EXPECT_EQ(pm->diarizer_prefix, *prefix != '\0' ? prefix : "sortformer.");
    EXPECT_TRUE(pm->has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    EXPECT_EQ(pm->diarizer->hparams.max_speakers, 3);
    EXPECT_EQ(pm->diarizer->weights.blocks.size(), 1u);
    EXPECT_NE(pm->diar_bn_ctx, nullptr);
    EXPECT_NE(pm->diar_bn_buffer, nullptr);
    // Both front ends: the recognizer counts samples / hop + 1 frames, the
    // diarizer one per started hop, over 0-8000 Hz.
    ASSERT_TRUE(pm->frontend.has_value());
    ASSERT_TRUE(pm->diarizer_frontend.has_value());
    const transcribe::MelConfig& c = pm->diarizer_frontend->config;
    EXPECT_TRUE(c.ceil_frames);
    EXPECT_EQ(c.window, "hann_symmetric");
    EXPECT_EQ(c.pad_mode, "constant");
    EXPECT_FLOAT_EQ(c.f_max, 8000.0f);
    EXPECT_FLOAT_EQ(c.global_log_mel_max, 1.5f);
    // For 16000 samples and a hop of 160 this gives the recognizer 101 frames and the diarizer
    // 100, so the two front ends cannot share one configuration.
    EXPECT_FALSE(pm->frontend->config.ceil_frames);
  }
}

TEST_F(ParakeetMultitalker, WithoutTheFlagDiarizeOnTakesTheOrdinaryPath) {
  // First the key is left out of the file, then it is written as false; both must mean that there
  // is no diarizer.
  for (bool write_key : {false, true}) {
    SCOPED_TRACE(write_key);
    ParakeetDiarizedScript script;
    script.write_embedded_key = write_key;
    script.embedded = false;
    ModelPtr m = load(script);
    ParakeetModel* pm = as_parakeet(m);
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->diarizer, nullptr);
    EXPECT_FALSE(pm->diarizer_frontend.has_value());
    EXPECT_FALSE(pm->has_feature(TRANSCRIBE_FEATURE_DIARIZATION));
    SessionPtr s = open_session(m.get());
    const std::vector<float> pcm = tone(kRate);
    const transcribe_run_params p = diarized();
    ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), 0);
    EXPECT_EQ(s->text, "hello world");
    ASSERT_EQ(s->segments.size(), 1u);
    // Speaker id 0 marks a segment without a speaker, since real speakers are numbered from 1.
    EXPECT_EQ(s->segments[0].speaker_id, 0);
    EXPECT_TRUE(s->speaker_segments.empty());
  }
}

TEST_F(ParakeetMultitalker, BrokenDiarizersAreRefusedWithTheirMessage) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*mutate)(GgufBuilder&);
    int frame_hop;
    const char* message;
  };
  // The first case adds a spare tensor for the one it drops, so the number of tensors under the
  // prefix stays the same and the error comes from the missing name, not from the count. In the
  // last case 10 samples at 16 kHz make a frame of 10 / 16 = 0.625 ms.
  const Case cases[] = {
      {"missing tensor",
       [](GgufBuilder& b) {
         b.drop_tensor("sortformer.diar.fc1.bias");
         b.tensor("sortformer.spare", GGML_TYPE_F32, {1});
       },
       1280,
       "sortformer: missing tensor sortformer.diar.fc1.bias"},
      {"tensors under another prefix", [](GgufBuilder& b) { b.str("stt.parakeet.diarizer.tensor_prefix", "x."); }, 1280,
       "the file holds 0"},
      {"missing key", [](GgufBuilder& b) { b.drop_key("stt.sortformer.max_speakers"); }, 1280,
       "sortformer: missing KV"},
      {"frame shorter than 1 ms", [](GgufBuilder&) {}, 10, "parakeet: embedded diarizer frame of 0.625 ms is shorter than 1 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParakeetDiarizedScript script;
    script.frame_hop = c.frame_hop;
    GgufBuilder b = testkit::parakeet_diarized_gguf(script);
    c.mutate(b);
    // Cleared for every case, so that a message from an earlier case cannot satisfy the check.
    log.clear();
    ModelPtr m;
    EXPECT_EQ(load_file(b, dir, m), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message)) << log.dump();
  }
}

TEST_F(ParakeetMultitalker, NoDiarizerTensorMutationLoadsBrokenOrCrashes) {
  // Every diarizer tensor dropped, or one element wider in its first
  // dimension: the load refuses or the model runs.
  const GgufBuilder base = testkit::parakeet_diarized_gguf({});
  const std::vector<float> pcm = tone(kRate / 4);
  const transcribe_run_params p = diarized();
  size_t mutated = 0;
  for (const std::string& name : base.tensor_names()) {
    // The recognizer's own tensors are left alone.
    if (name.rfind("sortformer.", 0) != 0) continue;
    SCOPED_TRACE(name);
    ++mutated;
    // Each mutation starts from a fresh copy of the intact file, so faults do not add up.
    GgufBuilder dropped = base;
    dropped.drop_tensor(name);
    ModelPtr m;
    EXPECT_NE(load_file(dropped, dir, m), 0);
    EXPECT_EQ(m, nullptr);
    GgufBuilder wider = base;
    wider.set_extent(name, 0, wider.extents(name)[0] + 1);
    // A wider tensor may be accepted. Then the run has to come back, with whatever status, and the
    // session is closed at the end of this block, before its model is replaced.
    if (load_file(wider, dir, m) == 0) {
      SessionPtr s = open_session(m.get());
      (void)pk::run(s.get(), pcm.data(), kRate / 4, &p);
    }
  }
  // Guards against a test that passes because the prefix matched nothing.
  EXPECT_GT(mutated, 50u);
}

// ---- dispatch and the speaker-attributed transcripts ----

TEST_F(ParakeetMultitalker, OnlyDiarizeOnReachesMultiSpeakerRecognition) {
  ModelPtr m = load({});
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  // Of the three values just 2 turns diarization on; 0 and 1 must give the ordinary transcript,
  // with speaker id 0 and no speaker segments.
  for (int32_t diarize : {0, 1, 2}) {
    SCOPED_TRACE(diarize);
    transcribe_run_params p = run_params();
    p.diarize = diarize;
    ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), 0);
    EXPECT_EQ(s->text, "hello world");
    ASSERT_EQ(s->segments.size(), 1u);
    EXPECT_EQ(s->segments[0].speaker_id, diarize == 2 ? 1 : 0);
    EXPECT_EQ(s->speaker_segments.size(), diarize == 2 ? 1u : 0u);
  }
}

TEST_F(ParakeetMultitalker, BatchesAndStreamsStaySingleSpeakerWithOneWarning) {
  ModelPtr m = load({});
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  const float* items[2] = {pcm.data(), pcm.data()};
  const int32_t n[2] = {kRate, kRate};
  const transcribe_run_params p = diarized();
  // Warnings logged while loading must not enter the count.
  log.clear();
  ASSERT_EQ(pk::run_batch(s.get(), items, n, 2, &p), 0);
  // One warning for the call, not one for each of its two items.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "not yet supported in transcribe_run_batch"), 1u);
  ASSERT_EQ(s->batch_results.size(), 2u);
  for (const transcribe::UtteranceResult& r : s->batch_results) {
    EXPECT_EQ(r.text, "hello world");
    // Each item keeps its own result, and none of them carries speaker data.
    EXPECT_TRUE(r.speaker_segments.empty());
  }
  // The batch call's warning is dropped, so that the stream is counted on its own.
  log.clear();
  ASSERT_EQ(pk::stream_begin(s.get(), &p, nullptr), 0);
  ASSERT_EQ(pk::stream_feed(s.get(), pcm.data(), kRate, nullptr), 0);
  ASSERT_EQ(pk::stream_finalize(s.get(), nullptr), 0);
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "not yet supported on the streaming API"), 1u);
  EXPECT_EQ(s->text, "hello world");
}

TEST_F(ParakeetMultitalker, ScriptedSpeakersOnBothPathsAndInBothModes) {
  struct Case {
    std::vector<int> speakers;
    std::string text;
  };
  // Speakers are given from 0. The pair {1, 3} leaves gaps, which shows that ids come from the
  // diarizer's columns and not from the position among active speakers.
  const Case cases[] = {{{0}, "hello world"}, {{0, 1}, "hello world hello world"}, {{1, 3}, "hello world hello world"}};
  const int n = 2 * kRate;
  const std::vector<float> pcm = tone(n);
  const int64_t F = (n / 160 + 7) / 8;  // 25 diarizer frames of 80 ms
  for (const Case& c : cases) {
    ParakeetDiarizedScript script;
    script.speakers = c.speakers;
    ModelPtr m = load(script);
    SessionPtr s = open_session(m.get());
    // Null leaves the variable unset and takes the streaming path, while an empty string already
    // selects the offline passes: being set is what counts.
    for (const char* offline : {static_cast<const char*>(nullptr), ""})
      for (const char* mode : {static_cast<const char*>(nullptr), "masked"}) {
        SCOPED_TRACE(std::to_string(c.speakers.size()) + (offline ? " offline" : " streaming") + (mode ? " masked" : ""));
        // Both scopes are named objects, so the settings last until the end of this loop body and
        // cover the run below.
        const EnvScope o("TRANSCRIBE_MULTITALKER_OFFLINE", offline);
        const EnvScope md("TRANSCRIBE_MULTITALKER_MODE", mode);
        const transcribe_run_params p = diarized();
        ASSERT_EQ(pk::run(s.get(), pcm.data(), n, &p), 0) << log.dump();
        EXPECT_EQ(s->text, c.text);
        EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
        ASSERT_EQ(s->segments.size(), c.speakers.size());
        ASSERT_EQ(s->speaker_segments.size(), c.speakers.size());
        for (size_t i = 0; i < c.speakers.size(); ++i) {
          // Equal start times keep speaker order.
          EXPECT_EQ(s->segments[i].speaker_id, c.speakers[i] + 1);
          EXPECT_EQ(s->segments[i].t0_ms, 0);
          // Each speaker adds two words and two tokens, so speaker i's share starts at 2 * i in
          // the merged lists.
          EXPECT_EQ(s->segments[i].first_word, static_cast<int32_t>(2 * i));
          EXPECT_EQ(s->segments[i].first_token, static_cast<int32_t>(2 * i));
          const transcribe::ResultSpeakerSegment& g = s->speaker_segments[i];
          EXPECT_EQ(g.speaker_id, c.speakers[i] + 1);
          EXPECT_EQ(g.t0_ms, 0);
          // 25 frames * 80 ms = 2000 ms: the speaker is active over the whole 2 s.
          EXPECT_EQ(g.t1_ms, F * 80);
          // NaN compares unequal to itself, so it has to be tested with isnan.
          EXPECT_TRUE(std::isnan(g.p));
        }
        // Indices point into the merged lists.
        ASSERT_EQ(s->tokens.size(), 2 * c.speakers.size());
        ASSERT_EQ(s->words.size(), 2 * c.speakers.size());
        for (size_t i = 0; i < s->words.size(); ++i) {
          EXPECT_EQ(s->words[i].first_token, static_cast<int32_t>(i));
          // Words 0 and 1 belong to segment 0, words 2 and 3 to segment 1.
          EXPECT_EQ(s->words[i].seg_index, static_cast<int32_t>(i / 2));
          EXPECT_EQ(s->tokens[i].word_index, static_cast<int32_t>(i));
          EXPECT_EQ(s->tokens[i].seg_index, static_cast<int32_t>(i / 2));
        }
        EXPECT_GT(s->encode_us, 0);
      }
  }
}

TEST_F(ParakeetMultitalker, NoActiveSpeakerGivesAValidEmptyTranscript) {
  ParakeetDiarizedScript script;
  script.speakers = {9};  // every speaker silent
  ModelPtr m = load(script);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  const transcribe_run_params p = diarized();
  ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), 0);
  // Finding nobody is a result, not a failure: the session is valid and its lists are empty.
  EXPECT_EQ(s->valid, 1);
  EXPECT_EQ(s->text, "");
  EXPECT_TRUE(s->segments.empty());
  EXPECT_TRUE(s->speaker_segments.empty());
  EXPECT_EQ(s->timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
  // The recognizer did not run, so mel and decode time stay at 0; the encode time that remains is
  // the diarizer's.
  EXPECT_EQ(s->mel_us, 0);
  EXPECT_EQ(s->decode_us, 0);
  EXPECT_GT(s->encode_us, 0);
}

TEST_F(ParakeetMultitalker, TimestampKindsTrimAllButTheSpeakerSegments) {
  ParakeetDiarizedScript script;
  script.speakers = {0, 1};
  ModelPtr m = load(script);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  struct Case {
    int32_t asked, kind;
    size_t tokens, words;
    bool times;
  };
  // AUTO resolves to token times, the finest kind. Two speakers with two words and two tokens each
  // give the fours; each coarser kind empties one more list, and NONE clears the segment times
  // too.
  const Case cases[] = {{TRANSCRIBE_TIMESTAMPS_AUTO, TRANSCRIBE_TIMESTAMPS_TOKEN, 4, 4, true},
                        {TRANSCRIBE_TIMESTAMPS_WORD, TRANSCRIBE_TIMESTAMPS_WORD, 0, 4, true},
                        {TRANSCRIBE_TIMESTAMPS_SEGMENT, TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, true},
                        {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    const transcribe_run_params p = diarized(c.asked);
    ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), 0);
    EXPECT_EQ(s->timestamp_kind, c.kind);
    EXPECT_EQ(s->tokens.size(), c.tokens);
    EXPECT_EQ(s->words.size(), c.words);
    ASSERT_EQ(s->segments.size(), 2u);
    EXPECT_EQ(s->segments[1].speaker_id, 2);
    EXPECT_EQ(s->segments[1].text, "hello world");
    EXPECT_EQ(s->segments[0].t1_ms > 0, c.times);
    // Once the token list is emptied, an index into it would point nowhere, so it is set back to
    // 0.
    if (c.kind != TRANSCRIBE_TIMESTAMPS_TOKEN) { EXPECT_EQ(s->segments[1].first_token, 0); }
    // Speaker segments survive even when no timestamps are asked for.
    EXPECT_EQ(s->speaker_segments.size(), 2u);
  }
}

TEST_F(ParakeetMultitalker, CInterfaceGivesTheSpeakerAttributedTranscript) {
  ParakeetDiarizedScript script;
  script.speakers = {0, 2};
  // The C interface loads from a path, so the file is written to the test's folder first.
  const std::string path = testkit::parakeet_diarized_gguf(script).write(dir.file("diar.gguf")).string();
  transcribe_load_params lp;
  // Initialization comes before the field is set, as it would otherwise overwrite the choice of
  // backend.
  transcribe_load_params_init(&lp);
  lp.backend_request = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), &lp, &model), 0);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), 0);
  const std::vector<float> pcm = tone(kRate);
  const transcribe_run_params p = diarized();
  ASSERT_EQ(transcribe_run(session, pcm.data(), kRate, &p), 0);
  EXPECT_STREQ(transcribe_result_text(session), "hello world hello world");
  ASSERT_EQ(transcribe_result_n_segments(session), 2);
  for (int32_t i = 0; i < 2; ++i) {
    transcribe_segment seg;
    // The caller prepares each output struct before passing it in; the same goes for the speaker
    // segment below.
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_result_segment(session, i, &seg), 0);
    EXPECT_STREQ(seg.text, "hello world");
    // Speakers 0 and 2 are reported as 1 and 3.
    EXPECT_EQ(seg.speaker_id, i == 0 ? 1 : 3);
  }
  ASSERT_EQ(transcribe_result_n_speaker_segments(session), 2);
  transcribe_speaker_segment g;
  transcribe_speaker_segment_init(&g);
  ASSERT_EQ(transcribe_result_speaker_segment(session, 1, &g), 0);
  EXPECT_EQ(g.speaker_id, 3);
  EXPECT_EQ(g.t0_ms, 0);
  // 16000 samples make 100 mel frames, and (100 + 7) / 8 = 13 diarizer frames. The end is thus
  // 1040 ms, slightly past the 1000 ms of audio, because the last frame is partly filled.
  EXPECT_EQ(g.t1_ms, 13 * 80);
  // The session was created from the model, so it is freed first.
  transcribe_session_free(session);
  transcribe_model_free(model);
}

// ---- refused faults and failures ----

TEST_F(ParakeetMultitalker, FaultsAreRefusedBeforeAnyDiarization) {
  const std::vector<float> pcm = tone(kRate);
  const transcribe_run_params p = diarized();
  {
    // No right context: no chunk length for the diarizer.
    GgufBuilder b = testkit::parakeet_diarized_gguf({});
    // Both keys go, so that neither can supply a right context. The file still loads; the fault
    // shows when a run asks for diarization.
    b.drop_key("stt.parakeet.encoder.att_context_right");
    b.drop_key("stt.parakeet.encoder.att_context_size_choices");
    ModelPtr m;
    ASSERT_EQ(load_file(b, dir, m), 0) << log.dump();
    SessionPtr s = open_session(m.get());
    log.clear();
    EXPECT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "parakeet multitalker: att_context_right -1 gives the diarizer no chunk length"))
        << log.dump();
    // No output frames in the diarizer's cache: the refusal came before it processed anything.
    EXPECT_EQ(as_parakeet(s)->diar_state.cache.out_frames, 0);
  }
  // Injection without speaker kernels on both paths; masked mode works, and
  // only "masked" itself selects it.
  ParakeetDiarizedScript script;
  script.speaker_kernels = false;
  ModelPtr m = load(script);
  SessionPtr s = open_session(m.get());
  // "Masked" and "masked " differ from the exact word in case or by a space, so they fall back to
  // injection and fail like the default.
  for (const char* offline : {static_cast<const char*>(nullptr), ""})
    for (const char* mode : {static_cast<const char*>(nullptr), "Masked", "masked "}) {
      SCOPED_TRACE(std::string(offline ? "offline " : "streaming ") + (mode ? mode : "default"));
      const EnvScope o("TRANSCRIBE_MULTITALKER_OFFLINE", offline);
      const EnvScope md("TRANSCRIBE_MULTITALKER_MODE", mode);
      log.clear();
      EXPECT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "parakeet run: speaker supervision requested but model has no spk kernel"));
    }
  // Masking changes the input features instead of the encoder, so it needs no speaker kernels.
  for (const char* offline : {static_cast<const char*>(nullptr), ""}) {
    const EnvScope o("TRANSCRIBE_MULTITALKER_OFFLINE", offline);
    const EnvScope md("TRANSCRIBE_MULTITALKER_MODE", "masked");
    ASSERT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), 0);
    EXPECT_EQ(s->text, "hello world");
  }
}

// Counts its calls through the user pointer and asks to stop from the second one on; the starting
// value therefore decides which poll aborts.
bool abort_from_second_call(void* user) {
  int& calls = *static_cast<int*>(user);
  return ++calls >= 2;
}

TEST_F(ParakeetMultitalker, AbortsAtEntryAndDuringDiarization) {
  ModelPtr m = load({});
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  const transcribe_run_params p = diarized();
  // Starting at 1, the very first poll raises the count to 2 and aborts at entry. The final count
  // of 2 shows that polling stopped there.
  int calls = 1;
  s->abort_callback = abort_from_second_call;
  s->abort_user_data = &calls;
  EXPECT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
  EXPECT_EQ(calls, 2);
  // Starting at 0, the poll at entry lets the run go on, and the next one stops it while
  // diarizing.
  calls = 0;
  s->aborted = 0;
  EXPECT_EQ(pk::run(s.get(), pcm.data(), kRate, &p), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(s->segments.empty());
}

// ---- the streaming path over hand-made matrices ----

struct StreamRun {
  // Starts as a value other than 0, so a run that never happened cannot pass for a success.
  transcribe_status status = -1;
  std::vector<pk::SpeakerResult> results;
  std::vector<std::vector<float>> enc;  // encoder output of every step, in order
};

// Runs the streaming path directly with a probability matrix chosen by the test, so the diarizer
// plays no part. `active` lists the speakers to recognize, counted from 0; `inject` false selects
// masking.
StreamRun stream_speakers(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& pcm, const Probs& p,
                          const std::vector<int32_t>& active, bool inject) {
  StreamRun r;
  s.stream.on_chunk = [&](const pk::StreamChunkTrace& t) {
    // Copies enc_frames * d floats out of the trace, so steps can be compared after the run has
    // ended.
    r.enc.emplace_back(t.enc, t.enc + static_cast<size_t>(t.enc_frames) * static_cast<size_t>(t.d));
  };
  int64_t mel = 0, enc = 0, dec = 0;
  r.status = pk::run_multitalker_streaming(s, m, pcm.data(), static_cast<int32_t>(pcm.size()), diarized(), p.v.data(),
                                           p.F, p.S, active, inject, r.results, mel, enc, dec);
  // The callback refers to the local `r`, so it must be removed before this function returns.
  s.stream.on_chunk = nullptr;
  return r;
}

TEST_F(ParakeetMultitalker, LateSpeakerStartsFreshAndLandsInItsSecond) {
  ModelPtr m = load({});
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(10 * kRate);
  // 10 s are 1000 mel frames, or 125 diarizer frames of 80 ms; the activity begins at frame 114,
  // and 114 * 80 = 9120 ms.
  Probs p(125, 4);
  p.on(2, 114, 125);  // the last second, from 9120 ms
  const StreamRun r = stream_speakers(*as_parakeet(s), *as_parakeet(m), pcm, p, {2}, true);
  ASSERT_EQ(r.status, 0) << log.dump();
  // K = 2: chunks 57 to 62 carry its activity.
  EXPECT_EQ(r.enc.size(), 6u);
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].speaker, 2);
  EXPECT_EQ(r.results[0].text, "hello world");
  ASSERT_FALSE(r.results[0].tokens.empty());
  // The speaker's stream begins with chunk 57, but its times are those of the whole audio: 57 * 2
  // * 80 = 9120.
  EXPECT_EQ(r.results[0].tokens[0].t0_ms, 9120);
  EXPECT_LE(r.results[0].segments[0].t1_ms, 10000);
  // The session's own stream is as it was, and every speaker cache is gone.
  EXPECT_FALSE(as_parakeet(s)->stream.block.caches.ready);
  EXPECT_FALSE(as_parakeet(s)->stream.graph_cache.valid);
}

TEST_F(ParakeetMultitalker, SpeakersKeepTheirOwnCachesAndPredictorStates) {
  // Seeded recognizer weights: what a step computes depends on its caches.
  ParakeetDiarizedScript script;
  script.scripted_recognizer = false;
  ModelPtr m = load(script);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate, 0.3f);
  Probs p(13, 4);
  // Both speakers are active in all 13 frames, so masking gives them identical features and any
  // difference must come from mixed-up caches.
  p.on(0, 0, 13).on(1, 0, 13);
  // The lone speaker's run is the reference for the run with two.
  const StreamRun alone = stream_speakers(*as_parakeet(s), *as_parakeet(m), pcm, p, {0}, false);
  const StreamRun both = stream_speakers(*as_parakeet(s), *as_parakeet(m), pcm, p, {0, 1}, false);
  ASSERT_EQ(alone.status, 0) << log.dump();
  ASSERT_EQ(both.status, 0) << log.dump();
  // Same features for both speakers: every step of each equals the lone
  // speaker's step over the same chunk.
  ASSERT_EQ(both.enc.size(), 2 * alone.enc.size());
  // The first step starts with fresh caches, so several steps are needed for a wrong cache to
  // show.
  ASSERT_GT(alone.enc.size(), 3u);
  for (size_t i = 0; i < alone.enc.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(both.enc[2 * i].size(), alone.enc[i].size());
    for (size_t k = 0; k < alone.enc[i].size(); ++k) {
      // The steps alternate within each chunk: entry 2 * i is speaker 0 and entry 2 * i + 1
      // speaker 1. With shared caches the second of them would see history the lone speaker never
      // had.
      EXPECT_NEAR(both.enc[2 * i][k], alone.enc[i][k], 1e-5f);
      EXPECT_NEAR(both.enc[2 * i + 1][k], alone.enc[i][k], 1e-5f);
    }
  }
  // The scripted head says "hello world" once per predictor state.
  ModelPtr sm = load({});
  SessionPtr ss = open_session(sm.get());
  // With one predictor state for both, the phrase would come out once in total and not once for
  // each speaker.
  const StreamRun scripted = stream_speakers(*as_parakeet(ss), *as_parakeet(sm), pcm, p, {0, 1}, true);
  ASSERT_EQ(scripted.status, 0);
  ASSERT_EQ(scripted.results.size(), 2u);
  EXPECT_EQ(scripted.results[0].speaker, 0);
  EXPECT_EQ(scripted.results[1].speaker, 1);
  EXPECT_EQ(scripted.results[0].text, "hello world");
  EXPECT_EQ(scripted.results[1].text, "hello world");
}

TEST_F(ParakeetMultitalker, SilentRecognizerAndFailingStepsGiveNoResult) {
  ParakeetDiarizedScript blank;
  blank.always_blank = true;
  ModelPtr m = load(blank);
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  Probs p(13, 4);
  p.on(0, 0, 13);
  const StreamRun r = stream_speakers(*as_parakeet(s), *as_parakeet(m), pcm, p, {0}, true);
  EXPECT_EQ(r.status, 0);
  // A speaker who is active but yields no text is left out of the results, and the run still
  // succeeds.
  EXPECT_TRUE(r.results.empty());
  // A head that cannot stream fails every speaker's first step; the run
  // keeps no merged transcript. The offline passes decode it.
  ParakeetDiarizedScript tdt;
  tdt.head = "tdt";
  tdt.speakers = {0, 1};
  ModelPtr tm = load(tdt);
  SessionPtr ts = open_session(tm.get());
  const transcribe_run_params params = diarized();
  // The failure of a step becomes the status of the whole run, and the merged lists stay empty.
  EXPECT_EQ(pk::run(ts.get(), pcm.data(), kRate, &params), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_TRUE(ts->segments.empty());
  EXPECT_TRUE(ts->speaker_segments.empty());
  // From here to the end of the test the same session takes the offline passes, which handle this
  // head.
  const EnvScope offline("TRANSCRIBE_MULTITALKER_OFFLINE", "");
  ASSERT_EQ(pk::run(ts.get(), pcm.data(), kRate, &params), 0);
  EXPECT_EQ(ts->text, "hello world hello world");
}

TEST_F(ParakeetMultitalker, OfflinePassesSkipSpeakersWithoutKeptFrames) {
  ModelPtr m = load({});
  SessionPtr s = open_session(m.get());
  const std::vector<float> pcm = tone(kRate);
  Probs p(13, 4);
  // Just frames 4 and 5 are active, and speaker 1 has none at all although it is in the list
  // below.
  p.on(0, 4, 6);
  std::vector<pk::SpeakerResult> out;
  int64_t mel = 0, enc = 0, dec = 0;
  ASSERT_EQ(pk::run_multitalker_offline(*as_parakeet(s), *as_parakeet(m), pcm.data(), kRate, diarized(), p.v.data(),
                                        13, 4, {0, 1}, true, 80.0, out, mel, enc, dec),
            0);
  // Speaker 1 has no kept frames, so it gets no pass and no entry.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].speaker, 0);
  EXPECT_EQ(out[0].text, "hello world");
  // Kept frames 4 to 7 (K 2, a chunk after an active one counts): the
  // pass's first frame is frame 4 of the audio.
  EXPECT_EQ(out[0].tokens[0].t0_ms, 320);
  // Masked: the features of frames where the speaker is silent are 0.
  ASSERT_EQ(pk::run_multitalker_offline(*as_parakeet(s), *as_parakeet(m), pcm.data(), kRate, diarized(), p.v.data(),
                                        13, 4, {0}, false, 80.0, out, mel, enc, dec),
            0);
  // The features of the last pass are still in the session, so the masking can be read directly.
  const std::vector<float>& f = as_parakeet(s)->features;
  // Features are stored row by row with 16 mel rows, so the first `frames` values are the lowest
  // row over time.
  const size_t frames = f.size() / 16;
  for (size_t j = 0; j < frames; ++j) {
    // Eight mel frames make one diarizer frame, so frames 4 and 5 cover mel frames 32 to 47.
    const bool active = j / 8 == 4 || j / 8 == 5;
    // Values that were exactly 0 before masking carry the fill -16.6355 instead, so they are
    // passed over here.
    if (!active && f[j] != -16.6355f) { EXPECT_EQ(f[j], 0.0f) << j; }
  }
  // Mel frame 32 is the first one of active frame 4; without this check, features blanked
  // throughout would pass.
  EXPECT_NE(f[4 * 8], 0.0f);
}

// ---- host logic ----

TEST(ParakeetMultitalkerHost, CompatibilityBackgroundIsOffUnlessAsked) {
  // The switch holds for the whole process, so this test needs a process in which it is not set.
  EXPECT_FALSE(pk::compat_background_enabled());
}

TEST(ParakeetMultitalkerHost, ActiveSpeakersNeedMoreThanHalf) {
  Probs p(4, 3);
  // Exactly 0.5 is not enough, a single frame at 0.51 is, and NaN never counts as active.
  p.on(0, 0, 4, 0.5f).on(1, 2, 3, 0.51f).on(2, 0, 4, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(pk::active_speakers(p.v.data(), p.F, p.S), std::vector<int32_t>{1});
}

TEST(ParakeetMultitalkerHost, KeptFramesReachBackOneChunkAndIncludeTheEnd) {
  Probs p(10, 2);
  // With K = 4, frame 5 lies in chunk 1 (frames 4 to 7). Chunk 2 is kept because the chunk before
  // it was active, while chunk 0 is not.
  p.on(0, 5, 6);
  // The matrix has frames 0 to 9, yet 10 is in the list: the position just past the last frame is
  // kept too.
  EXPECT_EQ(pk::speaker_kept_frames(p.v.data(), 10, 2, 0, 4), (std::vector<int32_t>{4, 5, 6, 7, 8, 9, 10}));
  // A speaker who is never active has no kept frames, not even the end position.
  EXPECT_TRUE(pk::speaker_kept_frames(p.v.data(), 10, 2, 1, 4).empty());
  // The supervision: the target column and the others' activity.
  Probs q(3, 3);
  q.on(0, 0, 3, 0.7f).on(1, 1, 2).on(2, 2, 3, 0.4f);
  const transcribe::parakeet::SpeakerSupervision sup = pk::speaker_supervision(q.v.data(), 3, 3, 0, {0, 1, 2}, true, 4);
  // The target keeps its raw probabilities; they are not rounded to 0 or 1.
  EXPECT_EQ(sup.target, (std::vector<float>{0.7f, 0.7f, 0.7f}));
  // The others are reduced to 0 or 1: speaker 1 is active in frame 1, while speaker 2's 0.4 in
  // frame 2 stays below the threshold.
  EXPECT_EQ(sup.others, (std::vector<float>{0.0f, 1.0f, 0.0f}));
  EXPECT_FLOAT_EQ(sup.zero_fill, -16.6355f);
  EXPECT_EQ(sup.kept_frames, (std::vector<int32_t>{0, 1, 2, 3}));
}

TEST(ParakeetMultitalkerHost, KeptFrameTimesMapBackToTheAudio) {
  pk::SpeakerResult r;
  r.tokens.resize(3);
  r.tokens[0].t0_ms = 0, r.tokens[0].t1_ms = 80;      // kept frame 0 -> frame 4
  r.tokens[1].t0_ms = 170, r.tokens[1].t1_ms = 240;   // kept 2 -> 6, kept 2 -> 6
  r.tokens[2].t0_ms = 5000, r.tokens[2].t1_ms = 0;    // past the end, and before the start
  r.words.resize(1);
  r.words[0].t0_ms = 80, r.words[0].t1_ms = 161;
  r.segments.resize(1);
  r.segments[0].t0_ms = -5, r.segments[0].t1_ms = 400;
  // Kept positions 0 to 3 stand for audio frames 4, 5, 6 and 9. A start is divided by 80 and
  // rounded down: 170 gives position 2, frame 6, 480 ms. An end belongs to the frame it closes:
  // 240 also gives position 2, and the end of frame 6 is 7 * 80 = 560 ms.
  pk::map_kept_times(r, {4, 5, 6, 9}, 80);
  EXPECT_EQ(r.tokens[0].t0_ms, 320);
  EXPECT_EQ(r.tokens[0].t1_ms, 400);
  EXPECT_EQ(r.tokens[1].t0_ms, 480);
  EXPECT_EQ(r.tokens[1].t1_ms, 560);
  // 5000 ms lies past the last position and is held at 3: frame 9 starts at 720 ms.
  EXPECT_EQ(r.tokens[2].t0_ms, 720);
  // An end of 0 is held at position 0 and gives the end of frame 4, 400 ms.
  EXPECT_EQ(r.tokens[2].t1_ms, 400);
  EXPECT_EQ(r.words[0].t0_ms, 400);
  EXPECT_EQ(r.words[0].t1_ms, 560);
  EXPECT_EQ(r.segments[0].t0_ms, 320);
  // 400 ms would be position 4, one too many; position 3 is used, and frame 9 ends at 800 ms.
  EXPECT_EQ(r.segments[0].t1_ms, 800);
}

TEST(ParakeetMultitalkerHost, MergeOrdersByStartAndRebasesIndices) {
  // Builds one speaker's result with one segment, one word and two tokens for each start time. All
  // indices count from 0 within this speaker, which is the state the merge has to rebase.
  auto result = [](int32_t speaker, std::vector<int64_t> starts, const std::string& raw) {
    pk::SpeakerResult r;
    r.speaker = speaker;
    r.raw_text = raw;
    for (int64_t t0 : starts) {
      transcribe::ResultSegment seg;
      seg.text = "s" + std::to_string(speaker) + "@" + std::to_string(t0);
      seg.t0_ms = t0;
      seg.t1_ms = t0 + 100;
      // Taken before the word and tokens are added, so the sizes are the positions the new entries
      // will get.
      seg.first_word = static_cast<int32_t>(r.words.size());
      seg.first_token = static_cast<int32_t>(r.tokens.size());
      seg.n_words = 1;
      seg.n_tokens = 2;
      transcribe::ResultWord w;
      w.first_token = seg.first_token;
      w.n_tokens = 2;
      w.seg_index = static_cast<int32_t>(r.segments.size());
      r.words.push_back(w);
      for (int k = 0; k < 2; ++k) {
        transcribe::ResultToken t;
        t.word_index = seg.first_word;
        t.seg_index = w.seg_index;
        r.tokens.push_back(t);
      }
      r.segments.push_back(seg);
    }
    return r;
  };
  std::vector<pk::SpeakerResult> results;
  // Speaker 2 is put ahead of speaker 0 on purpose, to show how a tie at 500 ms is settled.
  results.push_back(result(2, {500, 900}, " second"));
  results.push_back(result(0, {500}, " first"));
  results.push_back(result(1, {}, " silent"));
  transcribe_session s;
  // Text left in the session from before must be replaced, not extended.
  s.text = "stale";
  pk::merge_speaker_results(s, results);
  // Segments are ordered by start time. The tie at 500 ms keeps the order of the result list, so
  // speaker 2 comes before speaker 0.
  EXPECT_EQ(s.text, "s2@500 s0@500 s2@900");
  // Raw texts are joined by a space in list order, not by time, and each brings its own leading
  // space, hence the double one. Speaker 1 has no segments, so its raw text is left out.
  EXPECT_EQ(s.raw_text, " second  first");
  ASSERT_EQ(s.segments.size(), 3u);
  const int32_t ids[3] = {3, 1, 3};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(s.segments[static_cast<size_t>(i)].speaker_id, ids[i]);
    EXPECT_EQ(s.segments[static_cast<size_t>(i)].first_word, i);
    // Speaker 2's second segment held tokens 2 and 3 in its own list; after the merge it comes
    // third, so its tokens start at 4.
    EXPECT_EQ(s.segments[static_cast<size_t>(i)].first_token, 2 * i);
    EXPECT_EQ(s.words[static_cast<size_t>(i)].first_token, 2 * i);
    EXPECT_EQ(s.words[static_cast<size_t>(i)].seg_index, i);
    EXPECT_EQ(s.tokens[static_cast<size_t>(2 * i + 1)].word_index, i);
    EXPECT_EQ(s.tokens[static_cast<size_t>(2 * i + 1)].seg_index, i);
  }
}

TEST(ParakeetMultitalkerHost, ChunkGeometryFollowsTheStoredKeys) {
  pk::ParakeetHParams hp;
  hp.att_context_right = 13;
  hp.subsampling_factor = 8;
  hp.sampling_frames_first = 0;
  hp.pre_encode_cache_size = 9;
  hp.drop_extra_pre_encoded = 2;
  const pk::MultitalkerGeometry g = pk::multitalker_geometry(hp);
  // K is the right context plus the current frame: 13 + 1 = 14.
  EXPECT_EQ(g.K, 14);
  // The first chunk takes 0 + 13 * 8 = 104 mel frames and the later ones 14 * 8 = 112.
  EXPECT_EQ(g.first, 104);
  EXPECT_EQ(g.later, 112);
  pk::MultitalkerChunk c;
  ASSERT_TRUE(pk::multitalker_chunk(g, 300, 0, c));
  EXPECT_EQ(c.o, 0);
  EXPECT_EQ(c.u, 0);
  EXPECT_EQ(c.end, 104);
  ASSERT_TRUE(pk::multitalker_chunk(g, 300, 1, c));
  EXPECT_EQ(c.o, 104);
  // Nine history columns precede the new ones, so reading starts at 104 - 9 = 95, while the chunk
  // ends at 104 + 112 = 216.
  EXPECT_EQ(c.u, 95);
  EXPECT_EQ(c.end, 216);
  ASSERT_TRUE(pk::multitalker_chunk(g, 300, 2, c));
  // 216 + 112 = 328 is cut to the 300 frames there are; chunk 3 would start past the end and is
  // refused.
  EXPECT_EQ(c.end, 300);
  EXPECT_FALSE(pk::multitalker_chunk(g, 300, 3, c));
  // A history longer than the first chunk reaches before the start: those
  // columns are zero.
  hp.att_context_right = 1;
  hp.sampling_frames_first = 1;
  hp.pre_encode_cache_size = 12;
  const pk::MultitalkerGeometry h = pk::multitalker_geometry(hp);
  ASSERT_TRUE(pk::multitalker_chunk(h, 40, 1, c));
  // The first chunk now has 1 + 1 * 8 = 9 frames, and 9 - 12 = -3.
  EXPECT_EQ(c.u, -3);
  std::vector<float> feats(2 * 40);
  // Row r, column c holds 1 + 40 * r + c, so no real value is 0 and zero padding stands out.
  for (size_t i = 0; i < feats.size(); ++i) feats[i] = 1.0f + static_cast<float>(i);
  std::vector<float> chunk;
  pk::gather_chunk_features(feats, 2, 40, c.u, static_cast<int32_t>(c.end - c.u), chunk);
  // The chunk ends at 9 + 16 = 25 and starts at -3, which makes 28 columns for each of the two
  // rows.
  ASSERT_EQ(chunk.size(), 2u * 28u);
  EXPECT_EQ(chunk[0], 0.0f);
  EXPECT_EQ(chunk[2], 0.0f);
  EXPECT_EQ(chunk[3], 1.0f);
  // Row 1 starts at 28; after its three zero columns comes column 0 of the second input row, 1 +
  // 40 = 41.
  EXPECT_EQ(chunk[28 + 3], 41.0f);
}

TEST(ParakeetMultitalkerHost, MaskedChunksBlankInactiveColumns) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One row, 2 history columns then 4 new ones of 2 mel frames per
  // diarizer frame; chunk 1 of K 2 covers diarizer frames 2 and 3.
  std::vector<float> chunk = {3.0f, 0.0f, 4.0f, 0.0f, nan, 5.0f};
  // Frame 1 is active here, yet the history before frame 2 is expected to be blanked: the target
  // does not apply to history columns.
  const std::vector<float> target = {0.9f, 0.9f, 0.9f, 0.2f};
  pk::mask_chunk_features(chunk, 1, 6, 2, 1, 2, 2, target);
  EXPECT_EQ(chunk[0], 0.0f);          // history: inactive
  // A value that was exactly 0 takes the fill whether the speaker is active or not, as the fourth
  // column, inside active frame 2, also shows.
  EXPECT_EQ(chunk[1], -16.6355f);     // zero fill
  EXPECT_EQ(chunk[2], 4.0f);          // frame 2 active
  EXPECT_EQ(chunk[3], -16.6355f);
  EXPECT_EQ(chunk[4], 0.0f);          // frame 3 inactive, NaN included
  EXPECT_EQ(chunk[5], 0.0f);
}

}  // namespace
