// MedASR runs: the greedy decode on host tables, the scripted model through
// the C interface (tokens on the 40 ms grid, text, short inputs, the
// rotary-range warning, an abort, the released encoder output), and the
// batch hook through the internal header.
#include "scripted_run.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstring>

namespace {

using namespace medasr_test;
using transcribe::medasr::greedy_ctc;

// One row per frame: the given class scores 1, every other 0.
std::vector<float> one_hot(const std::vector<int>& classes, int vocab) {
  // Rows lie one after another: class 5 in frame 1 of an 8-class table is element 1 * 8 + 5 = 13.
  // A negative class leaves its row all zero, which is how the table below makes a tie over every
  // class.
  std::vector<float> v(classes.size() * static_cast<size_t>(vocab), 0.0f);
  for (size_t t = 0; t < classes.size(); ++t)
    if (classes[t] >= 0) v[t * static_cast<size_t>(vocab) + static_cast<size_t>(classes[t])] = 1.0f;
  return v;
}

// Each frame takes its best class; a run of equal classes yields one token, placed at the run's
// first frame. Blanks and special ids yield nothing but still end a run, so 5, 0, 5 gives two
// tokens, at frames 0 and 2, where 5, 5, 5 gives one at frame 0. In 1, 3, 4, 4, 1 only the 4 is
// left, at frame 2.
TEST(MedAsrGreedy, CollapsesRepeatsAndDropsSpecialIds) {
  const struct {
    const char* what;
    std::vector<int> frames;
    std::vector<int32_t> ids, at;
  } cases[] = {
      {"repeat", {5, 5, 5}, {5}, {0}},
      {"blank breaks", {5, 0, 5}, {5, 5}, {0, 2}},
      {"special breaks and is dropped", {5, 2, 5}, {5, 5}, {0, 2}},
      {"ids 1 and 3 too", {1, 3, 4, 4, 1}, {4}, {2}},
      {"all blank", {0, 0, 0}, {}, {}},
      {"ties pick the lowest id", {-1, 7}, {7}, {1}},  // frame 0 ties at 0 over all: class 0 is the blank
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> logits = one_hot(c.frames, 8);
    std::vector<int32_t> ids, at;
    greedy_ctc(logits.data(), 8, static_cast<int>(c.frames.size()), 0, ids, at);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(at, c.at);
  }
  // A tie between two non-blank classes goes to the lower one.
  std::vector<float> tie(8, 0.0f);
  tie[6] = tie[4] = 2.0f;
  std::vector<int32_t> ids, at;
  greedy_ctc(tie.data(), 8, 1, 0, ids, at);
  EXPECT_EQ(ids, std::vector<int32_t>{4});
  // A blank among ids 1-3 counts as the blank.
  greedy_ctc(one_hot({2, 5, 2, 5}, 8).data(), 8, 4, 2, ids, at);
  // ids still held the 4 from the tie when the call was made, so greedy_ctc has to clear its
  // outputs and not append to them.
  EXPECT_EQ(ids, (std::vector<int32_t>{5, 5}));
}

// Feeds made-up logits straight to decode_output, so no audio or encoder run is involved and the
// session only receives the result.
TEST(MedAsrGreedy, TokenTimesAndLeadingSpace) {
  testkit::TempFolder dir;
  ModelPtr m;
  ASSERT_EQ(load_file(testkit::medasr_gguf(), dir, m), 0);
  SessionPtr s = open_session(m.get());
  MedAsrSession* ms = as_medasr(s);
  const MedAsrModel& model = *as_medasr(m);
  const int V = testkit::kMaTokens;
  std::vector<int> frames(12, 0);
  frames[10] = testkit::kMaHello;
  ASSERT_EQ(transcribe::medasr::decode_output(*ms, model, one_hot(frames, V).data(), 12, V), 0);
  ASSERT_EQ(ms->tokens.size(), 1u);
  // Frame 10 on the 40 ms grid starts at 400 ms, and the token lasts one frame.
  EXPECT_EQ(ms->tokens[0].t0_ms, 400);
  EXPECT_EQ(ms->tokens[0].t1_ms, 440);
  EXPECT_EQ(ms->tokens[0].word_index, -1);
  EXPECT_EQ(ms->tokens[0].text, model.tokenizer_.piece(testkit::kMaHello));
  EXPECT_EQ(ms->raw_text, " hello");
  // The leading space comes from the "▁" of the first piece; text drops it and raw_text keeps it.
  EXPECT_EQ(ms->text, "hello");
  EXPECT_EQ(ms->timestamp_kind, 4);
  EXPECT_EQ(ms->valid, 1);
  // "▁" then "▁hello": two spaces, one kept.
  ASSERT_EQ(transcribe::medasr::decode_output(*ms, model, one_hot({6, 0, 4}, V).data(), 3, V), 0);
  // The session is reused, so this also needs decode_output to replace the earlier text.
  EXPECT_EQ(ms->raw_text, "  hello");
  // Exactly one space is removed; trimming all of them would give "hello".
  EXPECT_EQ(ms->text, " hello");
}

TEST(MedAsrRun, ScriptedTranscriptThroughTheCInterface) {
  // The transcript must not depend on whether the matrices are stored as F32 or F16.
  for (ggml_type matrix : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    SCOPED_TRACE(ggml_type_name(matrix));
    testkit::MedAsrScript script;
    script.matrix = matrix;
    ScriptedModel m(script);
    ASSERT_TRUE(m.ok());
    const Result r = m.run(audio(kSecond));
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].id, testkit::kMaHello);
    EXPECT_EQ(r.tokens[0].t0_ms, 0);
    EXPECT_EQ(r.tokens[0].t1_ms, 40);
    EXPECT_EQ(r.tokens[1].id, testkit::kMaWorld);
    // The second token falls in the last of the 23 frames: 40 * 22 = 880 ms to 920 ms.
    EXPECT_EQ(r.tokens[1].t0_ms, 40 * (kSecondFrames - 1));
    EXPECT_EQ(r.tokens[1].t1_ms, 40 * kSecondFrames);
    // Token text keeps the "▁" marker that becomes a space in the joined text.
    EXPECT_EQ(r.tokens[1].text, "\u2581world");
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, " hello world");
    EXPECT_EQ(r.language, "");
    EXPECT_EQ(r.n_segments, 0);
    EXPECT_EQ(transcribe_result_timestamp_kind(m.session), 4);
    EXPECT_EQ(m.ma()->valid, 1);
  }
}

TEST(MedAsrRun, AllBlankShortInputsAndTheRotaryRange) {
  {
    testkit::MedAsrScript script;
    script.all_blank = true;
    ScriptedModel m(script);
    ASSERT_TRUE(m.ok());
    const Result r = m.run(audio(kSecond));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.tokens.empty());
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.raw_text, "");
    // An empty transcript is still a valid result, not a failure.
    EXPECT_EQ(m.ma()->valid, 1);
  }
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  {
    testkit::LogCapture log;
    EXPECT_EQ(m.run(audio(399)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);  // no analysis window
    // Audio shorter than one window is refused with another status and without the message of the
    // cases below.
    EXPECT_FALSE(log.has(TRANSCRIBE_LOG_ERROR, "input too short"));
  }
  // One window up to six frames give no encoder frame; seven give one.
  const struct {
    // The counts fit two unpadded stride-2 convolutions of width 3: 7 frames become 3 and then 1,
    // while 6 become 2, too few for the second.
    int frames;
    transcribe_status status;
  } cases[] = {{1, TRANSCRIBE_ERR_AUDIO_TOO_SHORT}, {6, TRANSCRIBE_ERR_AUDIO_TOO_SHORT}, {7, TRANSCRIBE_OK}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // A capture per case, so that a message from an earlier length cannot satisfy this one.
    testkit::LogCapture log;
    const Result r = m.run(audio(samples_for_frames(c.frames)));
    EXPECT_EQ(r.status, c.status);
    const std::string message =
        "medasr run: input too short — " + std::to_string(c.frames) + " feature frames give no encoder frame";
    // Works both ways: the message must appear on failure and must be absent on success.
    EXPECT_EQ(log.has(TRANSCRIBE_LOG_ERROR, message), c.status != TRANSCRIBE_OK) << log.dump();
  }

  // One frame beyond the rotary range: one warning, and the transcript.
  testkit::MedAsrScript script;
  // 22 frames against the 23 that one second gives, the smallest possible excess.
  script.max_pos_emb = kSecondFrames - 1;
  ScriptedModel near(script);
  ASSERT_TRUE(near.ok());
  testkit::LogCapture log;
  const Result r = near.run(audio(kSecond));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "hello world");
  // The 0.9 s is measured in encoder frames, 23 * 40 ms = 920 ms, not in the full second of
  // samples.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "medasr run: audio is 0.9 s (23 encoder frames), beyond the 22-frame RoPE "
                                           "range this model was trained on"),
            1u)
      << log.dump();
}

bool abort_now(void*) { return true; }

TEST(MedAsrRun, AbortAndTheReleasedEncoderOutput) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  MedAsrSession* s = m.ma();
  const std::vector<float> pcm = audio(kSecond);
  // Called directly the run keeps its compute state and output.
  ASSERT_EQ(transcribe::medasr::run(s, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 0);
  ASSERT_NE(s->encoder_output, nullptr);
  EXPECT_STREQ(ggml_get_name(s->encoder_output), "enc.ctc_logits.raw");
  EXPECT_NE(s->sched, nullptr);
  ASSERT_EQ(m.run(pcm).status, 0);
  // The run through the C interface has released the compute state that the direct call above left
  // in place.
  EXPECT_EQ(s->encoder_output, nullptr);
  EXPECT_EQ(s->sched, nullptr);
  // 98 feature frames of 8 mel bins.
  EXPECT_EQ(s->features.size(), 98u * 8u);  // the buffers survive

  s->abort_callback = &abort_now;
  EXPECT_EQ(m.run(pcm).status, TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s->aborted, 1);
  // The session belongs to m and outlives this check, so the callback is taken off again.
  s->abort_callback = nullptr;
}

// Batch runs through the internal header.
struct Batch {
  std::vector<std::vector<float>> audio;
  std::vector<const float*> pcm;
  std::vector<int32_t> n;
  // Rebuilds both arrays on each call, because growing audio may move its vectors. It also undoes
  // any edit made to pcm by hand, so such edits must follow the last add.
  void add(std::vector<float> a) {
    audio.push_back(std::move(a));
    pcm.clear();
    n.clear();
    for (const auto& x : audio) {
      pcm.push_back(x.data());
      n.push_back(static_cast<int32_t>(x.size()));
    }
  }
  transcribe_status run(MedAsrSession* s) {
    // The sizes checked after a run must cover this batch alone.
    s->batch_results.clear();
    return transcribe::medasr::run_batch(s, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
  }
};

TEST(MedAsrBatch, EqualAndUnequalLengthsMatchTheSingleRuns) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  MedAsrSession* s = m.ma();
  Batch equal;
  equal.add(audio(kSecond, 0.05f));
  equal.add(audio(kSecond, 0.07f));
  ASSERT_EQ(equal.run(s), 0);
  // Equal lengths need no padding, so the graph holds neither mask. The lookup works because
  // run_batch is called directly and its compute context is still there.
  EXPECT_EQ(ggml_get_tensor(s->compute_ctx, "enc.attn_pad_mask"), nullptr);
  EXPECT_EQ(ggml_get_tensor(s->compute_ctx, "enc.conv_pad_mask"), nullptr);
  ASSERT_EQ(s->batch_results.size(), 2u);
  for (const auto& r : s->batch_results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "hello world");
  }

  Batch unequal;
  // The three inputs give 98, 48 and 7 feature frames, so the two shorter ones are padded.
  unequal.add(audio(kSecond));
  unequal.add(audio(kSecond / 2));
  unequal.add(audio(samples_for_frames(7)));
  ASSERT_EQ(unequal.run(s), 0);
  EXPECT_NE(ggml_get_tensor(s->compute_ctx, "enc.attn_pad_mask"), nullptr);
  EXPECT_NE(ggml_get_tensor(s->compute_ctx, "enc.conv_pad_mask"), nullptr);
  // A copy, because the single runs below use the same session.
  const std::vector<transcribe::UtteranceResult> batch = s->batch_results;
  ASSERT_EQ(batch.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Result single = m.run(unequal.audio[i]);
    EXPECT_EQ(batch[i].status, 0);
    EXPECT_EQ(batch[i].text, single.text);
    EXPECT_EQ(batch[i].raw_text, single.raw_text);
    EXPECT_EQ(batch[i].timestamp_kind, 4);
    // Must hold before the loop, which indexes both lists by the single run's count.
    ASSERT_EQ(batch[i].tokens.size(), single.tokens.size());
    for (size_t k = 0; k < single.tokens.size(); ++k) {
      EXPECT_EQ(batch[i].tokens[k].id, single.tokens[k].id);
      EXPECT_EQ(batch[i].tokens[k].t0_ms, single.tokens[k].t0_ms);
    }
    // The times are shared out evenly.
    EXPECT_EQ(batch[i].encode_us, batch[0].encode_us);
    EXPECT_EQ(batch[i].mel_us, batch[0].mel_us);
  }
  // The shortest has one encoder frame: "▁hello" and "▁world" collide there.
  EXPECT_EQ(batch[2].tokens.size(), 1u);
}

// Compares numbers and not text: with random weights, padding that leaks into a shorter utterance
// shows up in its logits even where the decoded tokens would agree.
TEST(MedAsrBatch, RandomWeightsGiveTheSingleRunLogits) {
  testkit::MedAsrFixture f;
  f.batch_norm = testkit::MedAsrBatchNorm::kRandom;
  testkit::TempFolder dir;
  ModelPtr model;
  ASSERT_EQ(load_file(testkit::medasr_gguf(f), dir, model), 0);
  SessionPtr session = open_session(model.get());
  MedAsrSession* s = as_medasr(session);
  Batch b;
  b.add(audio(kSecond, 0.03f));
  b.add(audio(kSecond * 2 / 3, 0.09f));
  ASSERT_EQ(b.run(s), 0);
  // Copied because each single run below overwrites the session's logits.
  const std::vector<float> batched = s->logits;
  const int V = testkit::kMaTokens, T = kSecondFrames;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(transcribe::medasr::run(s, b.pcm[static_cast<size_t>(i)], b.n[static_cast<size_t>(i)], nullptr), 0);
    const std::vector<float>& single = s->logits;
    // The shorter input, 10666 samples, gives 65 feature frames and 15 encoder frames. Its row in
    // the batch is still T = 23 frames long, so the offset uses T while the loop stops at the
    // single run's own frames and skips the padding.
    const size_t frames = single.size() / V;
    for (size_t k = 0; k < frames * V; ++k)
      ASSERT_NEAR(batched[static_cast<size_t>(i) * T * V + k], single[k], 1e-3f) << i << " " << k;
  }
}

int calls = 0;
// Lets the first query pass and stops at the second; calls is shared by the whole file and must be
// reset before use.
bool abort_second(void*) { return ++calls >= 2; }

TEST(MedAsrBatch, FallbacksWarningsAndAbort) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  MedAsrSession* s = m.ma();
  {
    Batch b;
    b.add(audio(kSecond));
    b.add(audio(kSecond));
    // Set after the last add, which would otherwise restore the pointer.
    b.pcm[1] = nullptr;
    // The batch as a whole succeeds; the null input fails only in its own entry, and its neighbour
    // is still transcribed.
    ASSERT_EQ(b.run(s), 0);
    ASSERT_EQ(s->batch_results.size(), 2u);
    EXPECT_EQ(s->batch_results[0].text, "hello world");
    EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(s->batch_results[1].valid, 0);
  }
  {
    Batch b;
    b.add(audio(samples_for_frames(3)));
    b.add(audio(kSecond));
    testkit::LogCapture log;
    ASSERT_EQ(b.run(s), 0);
    ASSERT_EQ(s->batch_results.size(), 2u);
    // Results keep the input order, so the failed utterance holds slot 0 and does not shift the
    // next one.
    EXPECT_EQ(s->batch_results[0].status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(s->batch_results[1].status, 0);
    EXPECT_EQ(s->batch_results[1].text, "hello world");
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "3 feature frames give no encoder frame"));
  }
  {
    testkit::MedAsrScript script;
    // Lies between the 11 and 23 encoder frames used below, so utterance 0 stays silent and the
    // other two get one warning each.
    script.max_pos_emb = 12;
    ScriptedModel near(script);
    ASSERT_TRUE(near.ok());
    Batch b;
    b.add(audio(kSecond / 2));  // 11 encoder frames
    b.add(audio(kSecond));      // 23
    b.add(audio(kSecond));
    testkit::LogCapture log;
    ASSERT_EQ(b.run(near.ma()), 0);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "utterance 0:"), 0u);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "medasr run: utterance 1: audio is 0.9 s (23 encoder frames), beyond the "
                                             "12-frame RoPE range"),
              1u)
        << log.dump();
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "utterance 2:"), 1u);
  }
  {
    Batch b;
    b.add(audio(kSecond));
    b.add(audio(kSecond));
    calls = 0;
    s->abort_callback = &abort_second;
    EXPECT_EQ(b.run(s), TRANSCRIBE_ERR_ABORTED);
    s->abort_callback = nullptr;
    EXPECT_EQ(s->aborted, 1);
    // The utterance finished before the abort keeps its result, and the second gets no entry at
    // all.
    ASSERT_EQ(s->batch_results.size(), 1u);
    EXPECT_EQ(s->batch_results[0].text, "hello world");
  }
}

}  // namespace
