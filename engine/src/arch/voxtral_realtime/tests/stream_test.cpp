// Streams through the C stream entries on scripted models: the extension
// record, the step schedule and clocks, finalize, the end token, the
// position cap, growing text, agreement with the offline run, long streams
// and reset.
#include "vr_test_util.hpp"

#include "kit/engine/log_capture.hpp"

#include <cstring>

namespace {

using namespace vr_test;
using testkit::VrScript;

// The status starts at -1, so an update that no call has filled in cannot pass for success, which
// is 0.
struct Update {
  transcribe_status status = -1;
  transcribe_stream_update u{};
};

// The initialiser fills in the whole record first, and only the two settings are then replaced. In
// both of them -1 asks for the default.
transcribe_voxtral_realtime_stream_ext ext(int32_t delay, int32_t step_ms) {
  transcribe_voxtral_realtime_stream_ext e;
  transcribe_voxtral_realtime_stream_ext_init(&e);
  e.delay_tokens = delay;
  e.step_ms = step_ms;
  return e;
}

// Holds no stream state of its own: everything lives in the model's session, so the model must
// outlive this object, and two objects on one model would drive the same stream. The order is
// begin, then feeds, then finalize, after which begin may be called again.
class Stream {
 public:
  explicit Stream(CModel& m) : m_(m) {}
  transcribe_status begin(const void* e = nullptr) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    // A null pointer means no extension record.
    sp.ext = e;
    return transcribe_stream_begin(m_.session, nullptr, &sp);
  }
  Update feed(const float* pcm, int n) {
    Update r;
    transcribe_stream_update_init(&r.u);
    r.status = transcribe_stream_feed(m_.session, pcm, n, &r.u);
    return r;
  }
  // Feeds in blocks of `block` samples; the committed text after each.
  std::vector<std::string> feed_all(const std::vector<float>& pcm, int block) {
    std::vector<std::string> out;
    for (size_t at = 0; at < pcm.size(); at += static_cast<size_t>(block)) {
      // The last block may be shorter: 40000 samples in blocks of 3000 make 13 full blocks and one
      // of 1000.
      const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), pcm.size() - at));
      const Update u = feed(pcm.data() + at, n);
      EXPECT_EQ(u.status, 0);
      out.push_back(committed());
    }
    return out;
  }
  Update finalize() {
    Update r;
    transcribe_stream_update_init(&r.u);
    r.status = transcribe_stream_finalize(m_.session, &r.u);
    return r;
  }
  // The text is copied into a string, so a later feed cannot change what a test has saved.
  std::string committed() const { return text().committed; }
  std::string full() const { return text().text; }

 private:
  transcribe_stream_text_info text() const {
    transcribe_stream_text_info info{};
    // The record was zeroed, so its size has to be set by hand before the call.
    info.struct_size = sizeof info;
    EXPECT_EQ(transcribe_stream_text(m_.session, &info), 0);
    return info;
  }
  CModel& m_;
};

// The backends must be ready before a test loads its model.
class VrStream : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(VrStream, ExtensionRecord) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  Stream st(m);
  vr::Session* s = m.vr();
  // None, and the initialiser's record: the model's delay and 1000 ms.
  ASSERT_EQ(st.begin(), 0);
  EXPECT_EQ(s->stream_delay, 6);
  EXPECT_EQ(s->step_ms, 1000);
  transcribe_stream_reset(m.session);
  transcribe_voxtral_realtime_stream_ext init;
  transcribe_voxtral_realtime_stream_ext_init(&init);
  ASSERT_EQ(st.begin(&init), 0);
  EXPECT_EQ(s->stream_delay, 6);
  EXPECT_EQ(s->step_ms, 1000);
  transcribe_stream_reset(m.session);
  // Accepted delays here are 1, 15 and 30, with -1 as the default of 6; 0, 16, 29 and -2 are
  // refused. For the step 0 and 250 are accepted, -1 gives 1000 and -2 is refused.
  struct Case {
    int32_t delay;
    int32_t step;
    transcribe_status want;
  } cases[] = {{0, -1, 1},  {16, -1, 1}, {29, -1, 1}, {-2, -1, 1}, {1, -1, 0},
               {15, -1, 0}, {30, -1, 0}, {-1, -2, 1}, {-1, 0, 0},  {-1, 250, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.delay << " " << c.step);
    const transcribe_voxtral_realtime_stream_ext e = ext(c.delay, c.step);
    EXPECT_EQ(st.begin(&e), c.want);
    if (c.want == 0) {
      EXPECT_EQ(s->stream_delay, c.delay == -1 ? 6 : c.delay);
      EXPECT_EQ(s->step_ms, c.step == -1 ? 1000 : c.step);
    }
    // Reset after refused records too, so that each case begins with no stream open.
    transcribe_stream_reset(m.session);
  }
  transcribe_voxtral_realtime_stream_ext other = ext(-1, -1);
  // A record of the right size with another kind's tag is an invalid argument.
  other.tag = 0x5453534Du;  // "MSST"
  EXPECT_EQ(st.begin(&other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_stream_reset(m.session);
  transcribe_voxtral_realtime_stream_ext small = ext(-1, -1);
  // Here the tag is right and the size too small, which has an error code of its own.
  small.struct_size = 16;
  EXPECT_EQ(st.begin(&small), TRANSCRIBE_ERR_STRUCT_SIZE);
  transcribe_stream_reset(m.session);
}

// A step of 250 ms is 4000 samples, so with feeds of 1000 samples only each fourth feed decodes.
// The feeds in between just store audio.
TEST_F(VrStream, StepScheduleAndClocks) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  vr::Trace trace;
  m.vr()->trace = &trace;
  Stream st(m);
  const transcribe_voxtral_realtime_stream_ext e = ext(-1, 250);
  ASSERT_EQ(st.begin(&e), 0);
  const std::vector<float> pcm = audio(48000);
  int64_t last_ms = -1;
  for (int i = 0; i < 48; ++i) {
    SCOPED_TRACE(i);
    const int before = trace.stream_steps;
    const std::string text = st.full();
    const Update u = st.feed(pcm.data() + i * 1000, 1000);
    ASSERT_EQ(u.status, 0);
    // The trace's step counter tells whether this feed ran a step, independently of any change in
    // the text.
    const bool stepped = trace.stream_steps > before;
    EXPECT_EQ(stepped, i % 4 == 3);
    if (!stepped) {
      EXPECT_EQ(st.full(), text);
    }
    // Whole milliseconds, rounded down from the total: the first feed is 62.5 ms and gives 62.
    // Rounding each feed by itself would drift.
    EXPECT_EQ(u.u.audio_ms, (i + 1) * 1000 * 1000 / 16000);
    EXPECT_GT(u.u.audio_ms, last_ms);
    // Feeds report no decoded or pending time, even those that ran a step; the decoded time
    // appears with finalize.
    EXPECT_EQ(u.u.decoded_ms, 0);
    EXPECT_EQ(u.u.pending_ms, 0);
    last_ms = u.u.audio_ms;
  }
  // Old samples were dropped, the clock kept counting.
  EXPECT_GT(m.vr()->pcm_base, 0);
  const Update fin = st.finalize();
  ASSERT_EQ(fin.status, 0);
  EXPECT_EQ(fin.u.changed, 1);
  EXPECT_EQ(fin.u.audio_ms, 3000);
  EXPECT_EQ(fin.u.decoded_ms, 3000);
  EXPECT_EQ(st.full(), "Hello world");
  ASSERT_EQ(transcribe_result_n_segments(m.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_result_segment(m.session, 0, &seg), 0);
  EXPECT_EQ(seg.t1_ms, 3000);
  m.vr()->trace = nullptr;

  // Step 0: a step on every feed.
  const transcribe_voxtral_realtime_stream_ext every = ext(-1, 0);
  vr::Trace t2;
  m.vr()->trace = &t2;
  // Begins right after finalize, with no reset between the two streams.
  ASSERT_EQ(st.begin(&every), 0);
  // The five feeds together are 500 samples, less than the 640 of one audio token, and each must
  // still count as a step.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(st.feed(pcm.data() + i * 100, 100).status, 0);
  EXPECT_EQ(t2.stream_steps, 5);
  m.vr()->trace = nullptr;
  transcribe_stream_reset(m.session);
}

TEST_F(VrStream, FinalizeWithoutAudioAndTheEndToken) {
  {
    // The padding alone: the model's tokens for silence.
    CModel m(VrScript::hello);
    ASSERT_TRUE(m.ok());
    Stream st(m);
    ASSERT_EQ(st.begin(), 0);
    const Update fin = st.finalize();
    ASSERT_EQ(fin.status, 0);
    EXPECT_EQ(st.full(), "Hello world");
    // The padding produces tokens but is not counted as audio time.
    EXPECT_EQ(fin.u.audio_ms, 0);
  }
  {
    // An end token first: kept among the tokens, and decoding stops.
    CModel m(VrScript::eos_first);
    ASSERT_TRUE(m.ok());
    Stream st(m);
    ASSERT_EQ(st.begin(), 0);
    // With the default step of 1000 ms, the fourth and the eighth of these feeds run a step. The
    // end token arrives in one of them and must hold for the rest.
    st.feed_all(audio(32000), 4000);
    vr::Session* s = m.vr();
    EXPECT_TRUE(s->prefilled);
    EXPECT_TRUE(s->eos_seen);
    EXPECT_EQ(s->stream_tokens, std::vector<int32_t>{testkit::kVrEos});
    // The prefill alone: 1 + 32 + the delay of 6 = 39 positions. The decoder did not move on after
    // the end token.
    EXPECT_EQ(s->dec_pos, 1 + 32 + 6);
    ASSERT_EQ(st.finalize().status, 0);
    EXPECT_EQ(st.full(), "");
  }
}

// The warning has to be given once in each stream, however many steps hit the cap, and again in
// the next stream on the same session.
TEST_F(VrStream, PositionCapWarnsOncePerStream) {
  CModel m(VrScript::chain, 60);
  ASSERT_TRUE(m.ok());
  Stream st(m);
  for (int stream = 0; stream < 2; ++stream) {
    SCOPED_TRACE(stream);
    // A new capture for each stream, so that the count starts from zero.
    testkit::LogCapture log;
    ASSERT_EQ(st.begin(), 0);
    st.feed_all(audio(48000), 8000);
    const Update fin = st.finalize();
    // Reaching the cap shortens the text but is not an error.
    EXPECT_EQ(fin.status, 0);
    EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "voxtral_realtime: output truncated at the 60-token context cap"), 1u)
        << log.dump();
    // The prefill's letter, then positions 39..59.
    EXPECT_EQ(st.full(), "abcdefghijklmnopqrstuv");
  }
}

TEST_F(VrStream, CommittedTextGrowsAndMatchesTheOfflineRun) {
  CModel m(VrScript::chain);
  ASSERT_TRUE(m.ok());
  Stream st(m);
  ASSERT_EQ(st.begin(), 0);
  const std::vector<float> pcm = audio(96000);
  const std::vector<std::string> committed = st.feed_all(pcm, 4000);
  std::string prev;
  int grew = 0;
  for (const std::string& c : committed) {
    // Each committed text must begin with the one before it, so committed text is never taken back
    // or changed.
    EXPECT_EQ(c.compare(0, prev.size(), prev), 0) << prev << " -> " << c;
    if (c.size() > prev.size()) ++grew;
    prev = c;
  }
  // The clip is six seconds and the step one second. Growing at least twice shows that text is
  // committed along the way and not all at once.
  EXPECT_GE(grew, 2);
  ASSERT_EQ(st.finalize().status, 0);
  EXPECT_EQ(st.full().compare(0, prev.size(), prev), 0);

  // Delay 30: the offline run's text.
  const transcribe_voxtral_realtime_stream_ext e = ext(30, -1);
  for (VrScript script : {VrScript::chain, VrScript::hello}) {
    CModel c(script);
    ASSERT_TRUE(c.ok());
    const std::vector<float> clip = audio(40000);
    const Result offline = run(c, clip);
    ASSERT_EQ(offline.status, 0);
    Stream s2(c);
    ASSERT_EQ(s2.begin(&e), 0);
    // Blocks of 3000 samples do not line up with the 16000 of a step, so step borders fall inside
    // a feed.
    s2.feed_all(clip, 3000);
    ASSERT_EQ(s2.finalize().status, 0);
    EXPECT_EQ(s2.full(), offline.text);
  }
}

TEST_F(VrStream, LongStreamsStayBounded) {
  // An encoder window above 1024 frames: the cache holds it and a chunk.
  testkit::VoxtralRealtimeFixture f;
  // The first token is the end token, so nearly the whole stream is fed after decoding has
  // stopped.
  f.script = VrScript::eos_first;
  f.enc_window = 1100;
  CModel m(testkit::voxtral_realtime_gguf(f));
  ASSERT_TRUE(m.ok());
  vr::Trace trace;
  m.vr()->trace = &trace;
  Stream st(m);
  const transcribe_voxtral_realtime_stream_ext e = ext(-1, 2000);
  ASSERT_EQ(st.begin(&e), 0);
  // 1612 rows, fixed when the stream begins.
  EXPECT_EQ(m.vr()->enc_kv.n_ctx, 1100 + 512);
  const std::vector<float> pcm = audio(16000 * 40);
  st.feed_all(pcm, 16000);
  const Update fin = st.finalize();
  ASSERT_EQ(fin.status, 0);
  EXPECT_EQ(fin.u.audio_ms, 40000);
  EXPECT_TRUE(m.vr()->eos_seen);
  // After the end token no projector rows are kept.
  EXPECT_LE(trace.max_stream_embeds, static_cast<size_t>(128 * 32));
  EXPECT_TRUE(m.vr()->stream_embeds.empty());
  // 640000 samples are 1000 audio tokens before padding. They are still counted although their
  // rows are dropped.
  EXPECT_GT(m.vr()->n_audio_tokens, 1000);
  m.vr()->trace = nullptr;
}

// Reset drops what belongs to the stream, which is the encoder cache and the chosen delay. It
// keeps what later runs can use again: the decoder cache and the scales made for delay 6.
TEST_F(VrStream, ResetKeepsTheDecoderStateAndEndsTheStream) {
  CModel m(VrScript::hello);
  ASSERT_TRUE(m.ok());
  Stream st(m);
  ASSERT_EQ(st.begin(), 0);
  st.feed_all(audio(16000), 4000);
  vr::Session* s = m.vr();
  // The pointers are taken after a full one-second step has run, and compared after the reset to
  // show that nothing was freed and made anew.
  ggml_tensor* scales = s->ada_scales;
  ggml_backend_buffer_t kv = s->kv.buffer;
  transcribe_stream_reset(m.session);
  EXPECT_EQ(s->ada_scales, scales);
  EXPECT_EQ(s->ada_delay, 6);
  EXPECT_EQ(s->kv.buffer, kv);
  EXPECT_EQ(s->enc_kv.k, nullptr);
  EXPECT_EQ(s->stream_delay, -1);
  const std::vector<float> more = audio(1000);
  // The stream has ended, so a feed without a new begin is refused.
  EXPECT_NE(st.feed(more.data(), 1000).status, 0);
  // An offline run afterwards still works.
  EXPECT_EQ(run(m, audio(16000)).text, "Hello world");
}

}  // namespace
