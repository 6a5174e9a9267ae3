// Streams through the C stream entries on scripted and random streaming
// Moonshine models: the extension record, the clocks and pending audio of
// the first feeds, committed text that only grows, the final transcript
// against the offline run, and the edge cases of finalize, the frame limit
// and reset.
#include "ms_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"

#include <cstring>

namespace {

using namespace ms_test;
using testkit::MoonshineScript;
using testkit::MoonshineStreamingFixture;

// Drives one streaming session at a time through begin, feed, finalize and reset, and checks what
// the C entries report against the session's internal state. Stream wraps a Loaded model that it
// does not own, and Update pairs the returned status with the update record, so a test reads both
// from one value. Text is read back from the session and not from the update. The tests call reset
// before beginning again on the same session, since frames, text and clocks live there and not in
// Stream. Sample counts follow from 16 kHz audio and 320-sample encoder frames of 20 ms.
struct Update {
  // Starts at a value other than 0, so an Update that no call has filled cannot pass for success.
  transcribe_status status = -1;
  transcribe_stream_update u{};
};

class Stream {
 public:
  explicit Stream(Loaded& m) : m_(m) {}
  // Both parameters feed a freshly initialised record, so nothing carries over from an earlier
  // begin. The reference to the extension is handed on as given, which means ext has to outlive
  // the call.
  transcribe_status begin(const transcribe_moonshine_stream_ext* ext = nullptr, int32_t agreement = 0) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = ext;
    sp.agreement = agreement;
    return transcribe_stream_begin(m_.session, nullptr, &sp);
  }
  Update feed(const float* pcm, int n) {
    Update r;
    transcribe_stream_update_init(&r.u);
    r.status = transcribe_stream_feed(m_.session, pcm, n, &r.u);
    return r;
  }
  Update finalize() {
    Update r;
    transcribe_stream_update_init(&r.u);
    r.status = transcribe_stream_finalize(m_.session, &r.u);
    return r;
  }
  std::string committed() const { return text().committed; }
  std::string tentative() const { return text().tentative; }
  std::string full() const { return text().text; }

 private:
  // Asserts inside the getter, so a failed text query is reported even when the caller only
  // compares strings. struct_size is filled in first because the C entry receives a versioned
  // record.
  transcribe_stream_text_info text() const {
    transcribe_stream_text_info info{};
    info.struct_size = sizeof info;
    EXPECT_EQ(transcribe_stream_text(m_.session, &info), 0);
    return info;
  }
  Loaded& m_;
};

class MoonshineStreamingStream : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(MoonshineStreamingStream, ExtensionRecord) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  Stream st(m);
  transcribe_moonshine_stream_ext ext;
  transcribe_moonshine_stream_ext_init(&ext);
  ASSERT_EQ(st.begin(&ext), 0);
  EXPECT_EQ(m.ms()->frames_per_update, 12);
  EXPECT_EQ(m.ms()->right_context, 4);
  EXPECT_EQ(m.ms()->left_context, 4);
  transcribe_stream_reset(m.session);
  // Frames are 20 ms long, so 250 ms is 12.5 frames and becomes 13, while 0 ms still gives an
  // update size of one frame. A frame count is compared only where begin succeeds.
  struct Case {
    int32_t update_ms;
    transcribe_status want;
    int32_t frames;
  } cases[] = {{250, 0, 13}, {0, 0, 1}, {-2, TRANSCRIBE_ERR_INVALID_ARGUMENT, 0}};
  for (const Case& c : cases) {
    ext.update_ms = c.update_ms;
    EXPECT_EQ(st.begin(&ext), c.want) << c.update_ms;
    if (c.want == 0) {
      EXPECT_EQ(m.ms()->frames_per_update, c.frames) << c.update_ms;
    }
    transcribe_stream_reset(m.session);
  }
  transcribe_moonshine_stream_ext other = ext;
  // After the loop ext still holds -2, which is refused by itself. Replacing it leaves the foreign
  // tag as the reason for the error here, and the altered struct_size as the reason below.
  other.update_ms = -1;
  std::memcpy(&other.tag, "VRST", 4);
  EXPECT_EQ(st.begin(&other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  other = ext;
  other.update_ms = -1;
  other.struct_size = 16;
  EXPECT_EQ(st.begin(&other), TRANSCRIBE_ERR_STRUCT_SIZE);
}

TEST_F(MoonshineStreamingStream, FirstFeedsAndTheClock) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  Stream st(m);
  const std::vector<float> pcm = audio(16000);
  ASSERT_EQ(st.begin(), 0);
  Update u = st.feed(pcm.data(), 960);  // 60 ms: 3 frames, none stable
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(u.u.audio_ms, 60);
  EXPECT_EQ(u.u.decoded_ms, 0);
  EXPECT_EQ(u.u.pending_ms, 60);
  EXPECT_EQ(u.u.changed, 0);
  transcribe_stream_reset(m.session);

  ASSERT_EQ(st.begin(), 0);
  // 1600 samples make 5 frames. With 4 frames of right context only 5 - 4 = 1 is stable, so 20 ms
  // count as decoded and the other 80 ms stay pending.
  u = st.feed(pcm.data(), 1600);  // 100 ms: frame 0 has its right context
  ASSERT_EQ(u.status, 0);
  EXPECT_EQ(u.u.decoded_ms, 20);
  EXPECT_EQ(u.u.pending_ms, 80);
  EXPECT_EQ(m.ms()->committed_frames, 1);
  transcribe_stream_reset(m.session);

  ASSERT_EQ(st.begin(), 0);
  // One sample lasts 62.5 microseconds. The clock must come from the total sample count, cut to
  // whole microseconds: three samples give 187, not 3 x 62 = 186, and four give exactly 250.
  const int64_t want[] = {62, 125, 187, 250};
  for (int i = 0; i < 4; ++i) {
    u = st.feed(pcm.data() + i, 1);
    ASSERT_EQ(u.status, 0);
    EXPECT_EQ(m.session->audio_in_us, want[i]);
  }
  // Crosses the first stable frame at 1600 samples one sample at a time, so a decoded clock that
  // ran ahead of the input would show up as negative pending time. 2000 samples x 62.5 gives the
  // 125000 expected at the end.
  for (int i = 4; i < 2000; ++i) {
    u = st.feed(pcm.data() + i, 1);
    ASSERT_EQ(u.status, 0);
    ASSERT_GE(u.u.pending_ms, 0) << i;
  }
  EXPECT_EQ(m.session->audio_in_us, 125000);
}

TEST_F(MoonshineStreamingStream, CommittedTextGrowsAndEndsAsTheOfflineRun) {
  const testkit::GgufBuilder file = testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain);
  Loaded m(file);
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(320 * 150);  // 3 s of whole encoder frames
  Stream st(m);
  ASSERT_EQ(st.begin(), 0);
  std::string last_committed;
  int grew = 0;
  // 800 samples are 2.5 frames, so every other feed ends inside a frame and the remainder has to
  // carry over to the next one.
  for (size_t at = 0; at < pcm.size(); at += 800) {
    const Update u = st.feed(pcm.data() + at, static_cast<int>(std::min<size_t>(800, pcm.size() - at)));
    ASSERT_EQ(u.status, 0);
    const std::string c = st.committed();
    // The old committed text must be a prefix of the new one. Comparing only lengths would miss
    // committed words being rewritten.
    ASSERT_EQ(c.compare(0, last_committed.size(), last_committed), 0) << c;
    if (c.size() > last_committed.size()) ++grew;
    last_committed = c;
    EXPECT_EQ(st.full(), c + st.tentative());
  }
  // Without a count of the growth, a stream that held everything back until finalize would satisfy
  // the prefix check too.
  EXPECT_GE(grew, 2);
  const Update fin = st.finalize();
  ASSERT_EQ(fin.status, 0);
  EXPECT_EQ(fin.u.final, 1);
  EXPECT_EQ(fin.u.pending_ms, 0);
  EXPECT_EQ(st.tentative(), "");
  const std::string streamed = st.committed();

  Loaded offline(file);
  ASSERT_TRUE(offline.ok());
  const Result r = run(offline, pcm);
  // The offline run stops at its output limit, while finalize returned 0 for the same audio. The
  // two differ in status but must agree in text.
  EXPECT_EQ(r.status, TRANSCRIBE_ERR_OUTPUT_TRUNCATED);
  EXPECT_EQ(streamed, r.text);
}

TEST_F(MoonshineStreamingStream, CommittedKeysEqualTheOfflineCrossCache) {
  Loaded m(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = audio(320 * 40, 0.07f);
  Stream st(m);
  ASSERT_EQ(st.begin(), 0);
  // 480 samples are 1.5 frames, so the windows fall differently from the single offline pass over
  // the same 40 frames.
  for (size_t at = 0; at < pcm.size(); at += 480)
    ASSERT_EQ(st.feed(pcm.data() + at, static_cast<int>(std::min<size_t>(480, pcm.size() - at))).status, 0);
  ASSERT_EQ(st.finalize().status, 0);
  ASSERT_EQ(m.ms()->committed_frames, 40);
  // Taken before a reset, because a new stream starts with no committed frames.
  const std::vector<float> streamed = m.ms()->cross_k_host[0];

  Loaded offline(testkit::moonshine_streaming_gguf());
  ASSERT_TRUE(offline.ok());
  run(offline, pcm);
  const std::vector<float> cache = download(offline.ms()->cache.cross_k);
  ASSERT_EQ(streamed.size(), cache.size());
  double worst = 0;
  for (size_t i = 0; i < cache.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(streamed[i] - cache[i])));
  // Allows for rounding, since the streamed keys were computed in pieces and the offline ones in
  // one pass.
  EXPECT_LT(worst, 1e-3);
}

TEST_F(MoonshineStreamingStream, FinalizeEdgesFrameLimitAndReset) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld));
  ASSERT_TRUE(m.ok());
  Stream st(m);
  ASSERT_EQ(st.begin(), 0);
  // Finalizing with no audio is a success that still counts as a revision, with empty text.
  Update u = st.finalize();
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(u.u.revision, 1);
  EXPECT_EQ(st.full(), "");
  transcribe_stream_reset(m.session);

  const std::vector<float> pcm = audio(320 * 40);
  ASSERT_EQ(st.begin(), 0);
  // 50 samples are less than one 320-sample frame, so there is nothing to transcribe and finalize
  // must still succeed.
  ASSERT_EQ(st.feed(pcm.data(), 50).status, 0);
  u = st.finalize();
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(st.full(), "");
  transcribe_stream_reset(m.session);

  ASSERT_EQ(st.begin(), 0);
  ASSERT_EQ(st.feed(pcm.data(), 320 * 20).status, 0);
  ASSERT_EQ(st.finalize().status, 0);
  EXPECT_EQ(st.committed(), "Hello world");
  transcribe_stream_reset(m.session);
  ASSERT_EQ(st.begin(), 0);
  // Checked after the next begin and before a feed: leftovers here would mix the previous
  // utterance's frames and time into the new one.
  EXPECT_EQ(m.ms()->committed_frames, 0);
  EXPECT_TRUE(m.ms()->adapted.empty());
  EXPECT_EQ(m.session->audio_in_us, 0);
  transcribe_stream_reset(m.session);

  MoonshineStreamingFixture f = testkit::moonshine_streaming_script_fixture();
  // Leaves room for 16 encoder frames, while the loop below feeds 30, one frame per call.
  f.positions = 16;
  testkit::LogCapture log;
  Loaded small(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kHelloWorld, f));
  ASSERT_TRUE(small.ok());
  Stream s2(small);
  ASSERT_EQ(s2.begin(), 0);
  for (int i = 0; i < 30; ++i) {
    const Update v = s2.feed(pcm.data() + i * 320, 320);
    ASSERT_EQ(v.status, 0);
    // Audio beyond the limit is accepted but not reported as pending, so a caller does not wait
    // for text that cannot come. By i = 26 there have been 27 frames, well past the 16.
    if (small.ms()->frame_limit_hit && i > 25) {
      EXPECT_EQ(v.u.pending_ms, 0);
      EXPECT_EQ(v.u.changed, 0);
    }
  }
  EXPECT_TRUE(small.ms()->frame_limit_hit);
  EXPECT_EQ(small.ms()->committed_frames, 16);
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "input reached the model's 16-frame limit"), 1u) << log.dump();
  const Update end = s2.finalize();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(s2.committed(), "Hello world");
  // Still one warning after finalize: the limit is announced once per stream, not once per call.
  EXPECT_EQ(log.count(TRANSCRIBE_LOG_WARN, "input reached the model's 16-frame limit"), 1u) << log.dump();
}

TEST_F(MoonshineStreamingStream, AgreementOneCommitsEachDecode) {
  Loaded m(testkit::moonshine_streaming_scripted_gguf(MoonshineScript::kEndlessChain));
  ASSERT_TRUE(m.ok());
  Stream st(m);
  transcribe_moonshine_stream_ext ext;
  transcribe_moonshine_stream_ext_init(&ext);
  // Makes each update one frame long, so the 6 - 4 = 2 stable frames are enough for a decode.
  ext.update_ms = 0;
  ASSERT_EQ(st.begin(&ext, 1), 0);
  const std::vector<float> pcm = audio(320 * 6);
  ASSERT_EQ(st.feed(pcm.data(), static_cast<int>(pcm.size())).status, 0);
  EXPECT_FALSE(st.committed().empty());
  // The endless script has no natural end that could settle the text, so an empty tentative part
  // shows that an agreement of 1 commits a decode at once.
  EXPECT_EQ(st.tentative(), "");
}

}  // namespace
