// Runs of the scripted file through the C interface (the tone clip, a
// silent clip, clips too short for the front end or for the encoder, an
// abort) and the batch hook (equal to the single runs, the one-by-one path
// for a missing or short item, a collapsing item, an abort, a failed
// batched encode) on seeded and scripted files.
#include "scripted_run.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace g5_test;
namespace g5 = transcribe::granite5_ctc;

// Answers true at the first ask, so a run stops at whichever abort check it reaches first. The
// user pointer is ignored, so a test has to set nothing but the callback.
bool stop_now(void*) { return true; }

TEST(Granite5CtcRun, TheToneClipSaysHelloWorld) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok()) << m.load_status;
  const std::vector<float> clip = testkit::granite5_ctc_hello_world_clip();
  const Result r = m.run(clip);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.raw_text, "Hello world");
  ASSERT_EQ(r.tokens.size(), 2u);
  EXPECT_EQ(r.tokens[0].id, testkit::kG5Hello);
  EXPECT_EQ(r.tokens[0].text, "Hello");
  EXPECT_EQ(r.tokens[1].id, testkit::kG5World);
  EXPECT_EQ(r.tokens[1].text, " world");
  // Bounds p to the half-open range (0, 1]: exactly 1 passes, while 0, which an unfilled field
  // would show, does not.
  for (const Token& t : r.tokens) {
    EXPECT_GT(t.p, 0.0f);
    EXPECT_LE(t.p, 1.0f);
  }
  ASSERT_EQ(r.n_segments, 1);
  // The single segment spans the whole clip. It has 16000 samples (the batch test below passes
  // that count) at 16 kHz, hence 0 to 1000 ms.
  EXPECT_EQ(r.segment.t0_ms, 0);
  EXPECT_EQ(r.segment.t1_ms, 1000);
  EXPECT_EQ(r.segment.n_tokens, 2);
  EXPECT_EQ(std::string(r.segment.text), "Hello world");
  EXPECT_EQ(r.n_words, 0);
  EXPECT_EQ(r.timestamp_kind, 0);
  // The sum is tested rather than each stage, so one stage may read 0 on a coarse clock without
  // failing the test.
  EXPECT_GT(r.timings.mel_ms + r.timings.encode_ms, 0.0f);
  EXPECT_EQ(m.g5()->valid, 1);
}

TEST(Granite5CtcRun, SilenceGivesNoToken) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  // Half a second of zeros is long enough to be encoded, so the run succeeds. Success without
  // tokens gives no segment but still sets valid to 1, which tells silence apart from a failed
  // run.
  const Result r = m.run(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.raw_text, "");
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_EQ(r.n_segments, 0);
  EXPECT_EQ(m.g5()->valid, 1);
}

TEST(Granite5CtcRun, ShortClipsAndAnAbortFail) {
  ScriptedModel m;
  ASSERT_TRUE(m.ok());
  {
    // Each capture lives in its own block, so the message looked for must come from the run beside
    // it and not from the previous one.
    testkit::LogCapture log;
    // 100 samples at 16 kHz are 0.00625 s, which the two-decimal message prints as 0.01.
    EXPECT_EQ(m.run(std::vector<float>(100, 0.1f)).status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short to produce "
                        "an encoder frame."))
        << log.dump();
  }
  {
    // One stacked frame halves to nothing at layer 1: audio too short.
    testkit::LogCapture log;
    // 320 samples get past the front end as T_enc=1, and the integer halving 1 / 2 = 0 then leaves
    // no frame. The status therefore differs from that of the 100-sample clip.
    const Result r = m.run(std::vector<float>(320, 0.1f));
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "collapses to 0 frames at subsampling block 1 (T_enc=1)")) << log.dump();
  }
  // The clip used here transcribes normally, so the abort is the one cause left for the failure.
  m.g5()->abort_callback = stop_now;
  EXPECT_EQ(m.run(testkit::granite5_ctc_hello_world_clip()).status, TRANSCRIBE_ERR_ABORTED);
  // The callback stays on the session until it is cleared. The run that follows shows that a
  // session still works after two rejected clips and an abort.
  m.g5()->abort_callback = nullptr;
  EXPECT_EQ(m.run(testkit::granite5_ctc_hello_world_clip()).text, "Hello world");
}

// The batch hook through the internal header, on the seeded model.
struct BatchRig {
  // Members are destroyed in reverse order: the session goes before its model, and the model
  // before the folder given to load_file. Keep this order when adding members.
  testkit::TempFolder dir;
  ModelPtr model;
  SessionPtr session;
  explicit BatchRig(const testkit::GgufBuilder& b = testkit::granite5_ctc_gguf()) {
    // A constructor cannot use ASSERT macros, which return from the enclosing function, so a load
    // failure is recorded and construction goes on.
    EXPECT_EQ(load_file(b, dir, model), 0);
    session = open_session(model.get(), 4);
  }
  Granite5CtcSession& s() { return *as_g5(session); }
  // The current result of a single run, as a batch result.
  transcribe::UtteranceResult single(const std::vector<float>& pcm) {
    // g5::run is entered directly here, so the old result is dropped first and nothing of an
    // earlier run can end up in the copy below.
    s().clear_result();
    transcribe::UtteranceResult r;
    // The status is not checked but handed to the copy, so a failing clip also yields a record to
    // compare with its batch item.
    const transcribe_status st = g5::run(session.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
    transcribe::session_copy_result(s(), r, st);
    return r;
  }
  transcribe_status batch(const std::vector<const float*>& pcm, const std::vector<int32_t>& n) {
    // Emptied so that the sizes the tests check count this batch alone. The fallback test calls
    // run_batch itself because it needs an entry left in place.
    s().batch_results.clear();
    return g5::run_batch(session.get(), pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
  }
};

// Ids and texts must match exactly, while p may differ by 1e-3, since batched arithmetic can round
// differently. The ASSERTs on the sizes protect the indexing below them, but they leave just this
// helper, not the calling test.
void expect_same(const transcribe::UtteranceResult& got, const transcribe::UtteranceResult& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.raw_text, want.raw_text);
  EXPECT_EQ(got.valid, want.valid);
  ASSERT_EQ(got.tokens.size(), want.tokens.size());
  for (size_t i = 0; i < got.tokens.size(); ++i) {
    EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
    EXPECT_NEAR(got.tokens[i].p, want.tokens[i].p, 1e-3);
  }
  ASSERT_EQ(got.segments.size(), want.segments.size());
  for (size_t i = 0; i < got.segments.size(); ++i) EXPECT_EQ(got.segments[i].t1_ms, want.segments[i].t1_ms);
}

TEST(Granite5CtcBatch, UtterancesEqualTheirSingleRuns) {
  BatchRig rig;
  // Three different lengths in one batch, so an item whose result depended on its neighbours'
  // lengths would differ from its single run.
  const std::vector<std::vector<float>> clips = {audio(16000, 0.05f), audio(9000, 0.11f), audio(12345, 0.2f)};
  std::vector<transcribe::UtteranceResult> singles;
  for (const auto& c : clips) singles.push_back(rig.single(c));
  ASSERT_EQ(rig.batch({clips[0].data(), clips[1].data(), clips[2].data()}, {16000, 9000, 12345}), 0);
  ASSERT_EQ(rig.s().batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    expect_same(rig.s().batch_results[i], singles[i]);
    // Two empty results would also compare equal, so each item must have produced something.
    EXPECT_FALSE(rig.s().batch_results[i].tokens.empty());
  }
  // The scripted file: the tone clip and silence side by side.
  BatchRig scripted(testkit::granite5_ctc_scripted_gguf());
  const std::vector<float> clip = testkit::granite5_ctc_hello_world_clip(), quiet(6000, 0.0f);
  ASSERT_EQ(scripted.batch({clip.data(), quiet.data()}, {16000, 6000}), 0);
  ASSERT_EQ(scripted.s().batch_results.size(), 2u);
  EXPECT_EQ(scripted.s().batch_results[0].text, "Hello world");
  EXPECT_EQ(scripted.s().batch_results[1].text, "");
  // Silence inside a batch is a valid result with empty text, as it is in a single run.
  EXPECT_EQ(scripted.s().batch_results[1].valid, 1);
}

TEST(Granite5CtcBatch, AMissingOrShortItemRunsTheBatchOneByOne) {
  BatchRig rig;
  const std::vector<float> a = audio(8000, 0.05f), b = audio(7000, 0.13f), tiny = audio(100);
  const transcribe::UtteranceResult ra = rig.single(a), rb = rig.single(b), rt = rig.single(tiny);
  // The null item keeps its place: it gets its own error at index 1, its neighbours still equal
  // their single runs, and the hook as a whole returns 0.
  ASSERT_EQ(rig.batch({a.data(), nullptr, b.data()}, {8000, 8000, 7000}), 0);
  ASSERT_EQ(rig.s().batch_results.size(), 3u);
  expect_same(rig.s().batch_results[0], ra);
  EXPECT_EQ(rig.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(rig.s().batch_results[1].valid, 0);
  EXPECT_TRUE(rig.s().batch_results[1].text.empty());
  expect_same(rig.s().batch_results[2], rb);

  // Here the pointer is good but 100 samples are too few for the front end, and the item ends with
  // the same status as its single run, held in rt.
  ASSERT_EQ(rig.batch({a.data(), tiny.data()}, {8000, 100}), 0);
  ASSERT_EQ(rig.s().batch_results.size(), 2u);
  expect_same(rig.s().batch_results[0], ra);
  EXPECT_EQ(rig.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(rt.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(Granite5CtcBatch, AnItemThatCollapsesIsTooShortAlone) {
  BatchRig rig;
  const std::vector<float> a = audio(8000), one_frame = audio(320);
  const transcribe::UtteranceResult ra = rig.single(a);
  // One frame is enough for the front end but collapses in the encoder. That costs the short item
  // its result and leaves the longer one equal to its single run.
  ASSERT_EQ(rig.batch({a.data(), one_frame.data()}, {8000, 320}), 0);
  ASSERT_EQ(rig.s().batch_results.size(), 2u);
  expect_same(rig.s().batch_results[0], ra);
  EXPECT_EQ(rig.s().batch_results[1].status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
  EXPECT_TRUE(rig.s().batch_results[1].tokens.empty());
  EXPECT_EQ(rig.s().batch_results[1].valid, 0);
}

TEST(Granite5CtcBatch, AnAbortStopsTheOneByOnePath) {
  BatchRig rig;
  const std::vector<float> a = audio(8000);
  struct Countdown {
    int left;
    // With left = 2 the first two asks bring it to 1 and 0 and answer false; the third brings it
    // to -1 and answers true.
    static bool ask(void* self) { return --static_cast<Countdown*>(self)->left < 0; }
  } countdown{2};
  rig.s().abort_callback = Countdown::ask;
  rig.s().abort_user_data = &countdown;
  // The missing item sends the batch one by one; the second item's check
  // inside the run stops it.
  EXPECT_EQ(rig.batch({a.data(), a.data(), nullptr}, {8000, 8000, 0}), TRANSCRIBE_ERR_ABORTED);
  // What was finished before the abort is kept: one result with status 0, and no entries for the
  // stopped item or the null one behind it.
  ASSERT_EQ(rig.s().batch_results.size(), 1u);
  EXPECT_EQ(rig.s().batch_results[0].status, 0);
}

TEST(Granite5CtcBatch, AFailedBatchedEncodeFallsBackCleanly) {
  // Every item halves to nothing: the batched graph cannot be built, the
  // one-by-one path gives each its own status.
  BatchRig rig;
  const std::vector<float> a = audio(320), b = audio(400);
  // A leftover entry planted on purpose. The size check of 2 below fails if the hook appends to
  // old results instead of starting afresh.
  rig.s().batch_results.push_back({});
  const std::vector<const float*> pcm = {a.data(), b.data()};
  const std::vector<int32_t> n = {320, 400};
  ASSERT_EQ(g5::run_batch(rig.session.get(), pcm.data(), n.data(), 2, nullptr), 0);
  ASSERT_EQ(rig.s().batch_results.size(), 2u);
  for (const auto& r : rig.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_SHORT);
}

TEST(Granite5CtcBatch, BadArguments) {
  BatchRig rig;
  const std::vector<float> a = audio(8000);
  const float* pcm[] = {a.data()};
  const int32_t n[] = {8000};
  // Each call spoils one argument and keeps the others usable, so a rejection can be traced to
  // that argument.
  EXPECT_EQ(g5::run_batch(nullptr, pcm, n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(g5::run_batch(rig.session.get(), nullptr, n, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(g5::run_batch(rig.session.get(), pcm, nullptr, 1, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(g5::run_batch(rig.session.get(), pcm, n, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // The single run refuses a null clip even when the sample count is positive.
  EXPECT_EQ(g5::run(rig.session.get(), nullptr, 10, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace
