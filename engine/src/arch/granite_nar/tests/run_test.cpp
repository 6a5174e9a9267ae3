// Non-autoregressive Granite runs through the C interface on the scripted
// file (CPU): the tone clip, silence, no BPE head, the projector's frame
// count, a clip too short for the projector, the context limit and aborts.
#include "arch/granite_nar/tests/nar_test_util.hpp"

#include "kit/engine/log_capture.hpp"

namespace {

using namespace nar_test;

class NarRun : public ::testing::Test {
 protected:
  void SetUp() override { init_cpu_backends(); }
};

TEST_F(NarRun, ToneClipGivesHelloWorld) {
  testkit::LogCapture log;
  Loaded m;
  ASSERT_TRUE(m.ok()) << log.dump();
  const std::vector<float> pcm = testkit::granite_nar_tone_clip();
  const Result r = run(m, pcm);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(r.text, "Hello world");
  EXPECT_EQ(r.raw_text, "Hello world");
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.segments, std::vector<std::string>{"Hello world"});
  const int64_t end = static_cast<int64_t>(pcm.size()) * 1000 / 16000;
  EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, end}}));
  EXPECT_EQ(m.nar()->valid, 1);
  EXPECT_GT(m.nar()->mel_us, 0);
  EXPECT_GT(m.nar()->encode_us, 0);
  EXPECT_GT(m.nar()->decode_us, 0);
  // A second run on the same session gives the same text.
  EXPECT_EQ(run(m, pcm).text, "Hello world");
}

TEST_F(NarRun, SilenceAndNoBpeHeadGiveTheEmptyText) {
  const std::vector<float> silence(16000, 0.0f);
  {
    Loaded m;
    ASSERT_TRUE(m.ok());
    const Result r = run(m, silence);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.times, (std::vector<std::pair<int64_t, int64_t>>{{0, 1000}}));
    EXPECT_EQ(m.nar()->valid, 1);
    // Neither projector nor decoder ran.
    EXPECT_EQ(m.nar()->n_audio, 0);
    EXPECT_EQ(m.nar()->decode_us, 0);
  }
  testkit::GraniteNarFixture f = testkit::granite_nar_scripted_fixture();
  f.bpe_output_dim = 0;
  Loaded m(f);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, testkit::granite_nar_tone_clip());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.segments.size(), 1u);
}

TEST_F(NarRun, WindowsWithoutNonBlankMassProposeNothing) {
  // A certain blank: every window's mass is 0, so the pooled vectors are
  // zero and every window gives the blank, even over the tones.
  testkit::GgufBuilder b = testkit::granite_nar_gguf(testkit::granite_nar_scripted_fixture());
  std::vector<float> bias(16, 0.0f);
  bias[0] = 60.0f;
  b.replace_values("enc.ctc_proj.bias", bias);
  Loaded m(b);
  ASSERT_TRUE(m.ok());
  const Result r = run(m, testkit::granite_nar_tone_clip());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(m.nar()->decode_us, 0);
}

TEST_F(NarRun, ProjectorFrameCountIsBoundedByTheRate) {
  Loaded m;
  ASSERT_TRUE(m.ok());
  // 1 s of tone: 101 frames, T = 50, ceil(50 / 15) = 4 blocks of 3 queries
  // but only 50 / 5 = 10 audio embeddings kept.
  std::vector<float> pcm = testkit::granite_nar_tone_clip();
  pcm.resize(16000);
  const Result r = run(m, pcm);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(m.nar()->T, 50);
  EXPECT_EQ(m.nar()->n_audio, 10);
  EXPECT_EQ(r.text, "Hello world");
}

TEST_F(NarRun, ClipTooShortForTheProjectorGivesTheEmptyText) {
  Loaded m;
  ASSERT_TRUE(m.ok());
  // 0.08 s of tone: T = 4 stacked frames, below the rate 5.
  std::vector<float> pcm = testkit::granite_nar_tone_clip();
  pcm.resize(1280);
  testkit::LogCapture log;
  const Result r = run(m, pcm);
  ASSERT_EQ(r.status, 0) << log.dump();
  EXPECT_EQ(m.nar()->T, 4);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.segments.size(), 1u);
  EXPECT_TRUE(log.has(2, "granite_nar run: 4 stacked frames are too few for the projector (downsample 5); empty "
                         "transcript"))
      << log.dump();
}

TEST_F(NarRun, InputBeyondTheSessionContextIsRefused) {
  // 1.3 s: T = 65, 13 audio embeddings and 8 slots; a context of 20 refuses.
  Loaded m(testkit::granite_nar_gguf(testkit::granite_nar_scripted_fixture()), TRANSCRIBE_BACKEND_CPU, 20);
  ASSERT_TRUE(m.ok());
  testkit::LogCapture log;
  const Result r = run(m, testkit::granite_nar_tone_clip());
  EXPECT_EQ(r.status, 17);
  EXPECT_TRUE(log.has(3, "granite_nar run: input too long — 13 audio + 8 text tokens exceed the 20-token context. "
                         "Shorten audio or see transcribe_capabilities.max_audio_ms."))
      << log.dump();
}

TEST_F(NarRun, AbortBeforeEachStage) {
  Loaded m;
  ASSERT_TRUE(m.ok());
  const std::vector<float> pcm = testkit::granite_nar_tone_clip();
  // The callback answers yes on its n-th call: before the encoder, the
  // projector and the decoder.
  for (int stage = 1; stage <= 3; ++stage) {
    struct Counter {
      int calls = 0;
      int at = 0;
    } counter{0, stage};
    m.nar()->abort_callback = [](void* user) {
      auto* c = static_cast<Counter*>(user);
      return ++c->calls >= c->at;
    };
    m.nar()->abort_user_data = &counter;
    m.nar()->decode_us = 0;
    EXPECT_EQ(transcribe_run(m.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), 13) << stage;
    EXPECT_EQ(counter.calls, stage);
    EXPECT_EQ(m.nar()->decode_us, 0);
  }
  m.nar()->abort_callback = nullptr;
  m.nar()->aborted = 0;
  EXPECT_EQ(run(m, pcm).text, "Hello world");
}

}  // namespace
