// Voice-activity inference against the naive reference: batches and single
// frames, the carried state, reset, abort, release, the host exponential,
// and access through the role.
#include "silero_test_util.hpp"

#include "kit/engine/log_capture.hpp"
#include "kit/engine/whisper_gguf.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace silero_test;

// The backends are set up once for the suite, while each test gets its own temporary folder
// because the fixture is constructed anew.
class SileroInference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testkit::init_cpu_only_backends(); }
  testkit::TempFolder dir;

  ModelPtr load(const testkit::SileroGeometry& g, const testkit::SileroHostWeights& w) {
    ModelPtr m;
    // ASSERT_EQ returns without a value and cannot be used in a function that returns a model, so
    // a failed load is recorded and the test goes on.
    EXPECT_EQ(load_gguf(testkit::silero_gguf(g, w), dir, m), 0);
    return m;
  }
};

TEST_F(SileroInference, MatchesTheReferenceFrameForFrame) {
  struct Case {
    const char* what;
    testkit::SileroGeometry g;
    int64_t frames;
  };
  // The tiny case crosses the 256-frame batch limit, and the standard case fits in one batch of
  // 40.
  const Case cases[] = {{"tiny", testkit::tiny_silero_geometry(), 300},
                        {"standard", testkit::standard_silero_geometry(), 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto w = testkit::silero_random_weights(c.g, 11);
    ModelPtr m = load(c.g, w);
    const auto pcm = testkit::silero_test_audio(static_cast<size_t>(c.frames * c.g.frame), 3);
    const auto ref = testkit::silero_reference(c.g, w, pcm, c.frames);
    SessionPtr s = open_session(m.get(), 2);
    // Filled with -1, which is no probability, so a frame that was never written shows up in the
    // comparison.
    std::vector<float> probs(static_cast<size_t>(c.frames), -1.0f);
    ASSERT_EQ(process(s, pcm.data(), c.frames, probs.data()), 0);
    EXPECT_LT(max_rel_error(probs, ref.probabilities), 1e-4);
    // The state after the last frame is the reference's.
    const Session* vs = as_session(s);
    const size_t H = static_cast<size_t>(c.g.hidden);
    // The reference keeps the state after every frame, hidden values at a time, so its last H
    // values are the final state.
    std::vector<double> last_h(ref.h.end() - static_cast<std::ptrdiff_t>(H), ref.h.end());
    std::vector<double> last_c(ref.c.end() - static_cast<std::ptrdiff_t>(H), ref.c.end());
    EXPECT_LT(max_rel_error(vs->lstm_h, last_h), 1e-4);
    EXPECT_LT(max_rel_error(vs->lstm_c, last_c), 1e-4);
    // Somewhere between certain speech and certain silence: the fixture
    // exercises the whole network, not a saturated head.
    EXPECT_GT(*std::max_element(probs.begin(), probs.end()) - *std::min_element(probs.begin(), probs.end()), 1e-3);
  }
}

// Runs the same audio once in large batches and once frame by frame. Both must agree, which they
// can only do if context and LSTM state carry over between calls as well as between batches.
TEST_F(SileroInference, BatchesAndSingleFramesCarryTheSameState) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 12);
  ModelPtr m = load(g, w);
  const int64_t N = 300;
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(N * g.frame), 4);

  SessionPtr batch = open_session(m.get(), 2);
  std::vector<float> all(N);
  ASSERT_EQ(process(batch, pcm.data(), N, all.data()), 0);
  // 256 + 44: the last graph holds the 44 frames of the second batch.
  EXPECT_EQ(as_session(batch)->graph_frames, 44);

  SessionPtr single = open_session(m.get(), 1);
  std::vector<float> one(N);
  ASSERT_EQ(process(single, pcm.data(), 1, &one[0]), 0);
  const ggml_cgraph* first_graph = as_session(single)->graph;
  // A single frame is widened to the minimum of four columns.
  EXPECT_EQ(as_session(single)->graph_frames, 4);
  for (int64_t f = 1; f < N; ++f)
    ASSERT_EQ(process(single, pcm.data() + f * g.frame, 1, &one[static_cast<size_t>(f)]), 0);
  // The same pointer after 300 calls shows that the graph was kept and not rebuilt for each frame.
  EXPECT_EQ(as_session(single)->graph, first_graph);
  // A small tolerance is used because the two runs differ in graph width and thread count, which
  // can change rounding.
  for (int64_t f = 0; f < N; ++f) EXPECT_NEAR(one[static_cast<size_t>(f)], all[static_cast<size_t>(f)], 1e-5) << f;
}

TEST_F(SileroInference, ResetStartsFromZeroContext) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 13);
  ModelPtr m = load(g, w);
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(20 * g.frame), 5);
  SessionPtr s = open_session(m.get());
  std::vector<float> first(20), again(20);
  ASSERT_EQ(process(s, pcm.data(), 20, first.data()), 0);
  transcribe::silero_vad::kVadOps.reset_session(s.get());
  ASSERT_EQ(process(s, pcm.data(), 20, again.data()), 0);
  // Exact equality is expected here: same audio, same batch width, same session settings. A
  // remnant of context or LSTM state would change the early frames.
  EXPECT_EQ(first, again);
  // Fed from the middle after a reset, the first frame sees zeros as its
  // context, as the reference does.
  transcribe::silero_vad::kVadOps.reset_session(s.get());
  std::vector<float> tail(10);
  // Starts at frame 10, where an unbroken stream would have the end of frame 9 as context. The
  // reference is run on this half alone, so it starts from zeros too.
  const std::vector<float> second_half(pcm.begin() + 10 * g.frame, pcm.end());
  ASSERT_EQ(process(s, second_half.data(), 10, tail.data()), 0);
  const auto ref = testkit::silero_reference(g, w, second_half, 10);
  EXPECT_LT(max_rel_error(tail, ref.probabilities), 1e-4);

  // Nothing to do, and refusals.
  float untouched = -7.0f;
  EXPECT_EQ(process(s, pcm.data(), 0, &untouched), 0);
  // The frame count is checked before the pointers, so a negative count with null audio is a
  // success that writes nothing. With one frame, either null buffer is refused.
  EXPECT_EQ(process(s, nullptr, -3, &untouched), 0);
  EXPECT_EQ(untouched, -7.0f);
  EXPECT_EQ(process(s, nullptr, 1, &untouched), 1);
  EXPECT_EQ(process(s, pcm.data(), 1, nullptr), 1);
}

TEST_F(SileroInference, AbortKeepsCompletedBatches) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 14);
  ModelPtr m = load(g, w);
  const int64_t N = 300;
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(N * g.frame), 6);
  const auto ref = testkit::silero_reference(g, w, pcm, N);

  SessionPtr s = open_session(m.get());
  // Aborts at the first poll, which comes before framing and graph building. The output stays at
  // -1 and no graph exists.
  s->abort_callback = [](void*) { return true; };
  std::vector<float> probs(N, -1.0f);
  EXPECT_EQ(process(s, pcm.data(), N, probs.data()), 13);
  EXPECT_EQ(s->aborted, 1);
  EXPECT_EQ(probs[0], -1.0f);
  EXPECT_EQ(as_session(s)->graph, nullptr);  // nothing was computed

  // Abort before the second batch: the first batch's results and state stay.
  SessionPtr t = open_session(m.get());
  int calls = 0;
  t->abort_user_data = &calls;
  // The first poll compares 1 > 1 and lets the batch run; the second compares 2 > 1 and stops
  // before frame 256.
  t->abort_callback = [](void* user) { return ++*static_cast<int*>(user) > 1; };
  EXPECT_EQ(process(t, pcm.data(), N, probs.data()), 13);
  EXPECT_LT(max_rel_error(std::vector<float>(probs.begin(), probs.begin() + 256),
                          std::vector<double>(ref.probabilities.begin(), ref.probabilities.begin() + 256)),
            1e-4);
  // Still the initial fill, as the first aborted run wrote nothing into probs either.
  EXPECT_EQ(probs[256], -1.0f);
  const size_t H = 8;
  // Frame 255 is the last of the first batch. With 8 hidden values its state occupies indices 2040
  // to 2047 of the reference.
  const std::vector<double> h255(ref.h.begin() + 255 * H, ref.h.begin() + 256 * H);
  EXPECT_LT(max_rel_error(as_session(t)->lstm_h, h255), 1e-4);
}

// Releases the compute state in mid-stream. The graph and scheduler go, but context and LSTM state
// are host vectors and stay, so frames 20 to 39 must match a reference that ran without a break.
TEST_F(SileroInference, ReleaseRebuildsAndContinuesTheStream) {
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 15);
  ModelPtr m = load(g, w);
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(40 * g.frame), 7);
  const auto ref = testkit::silero_reference(g, w, pcm, 40);
  SessionPtr s = open_session(m.get());
  std::vector<float> probs(40);
  ASSERT_EQ(process(s, pcm.data(), 20, probs.data()), 0);
  s->release_compute();
  EXPECT_EQ(s->sched, nullptr);
  EXPECT_EQ(as_session(s)->graph_frames, 0);
  ASSERT_EQ(process(s, pcm.data() + 20 * g.frame, 20, probs.data() + 20), 0);
  // The second call created a new scheduler on demand inside build_graph().
  EXPECT_NE(s->sched, nullptr);
  EXPECT_LT(max_rel_error(probs, ref.probabilities), 1e-4);
}

TEST_F(SileroInference, FastExpAndSaturatedGates) {
  for (float x = -87.0f; x <= 88.0f; x += 0.37f) {
    const float want = std::exp(x);
    // The tolerance is relative, four float epsilons of the expected value, because results range
    // from about 1e-38 to 1e38.
    EXPECT_NEAR(transcribe::silero_fast_exp(x), want, want * 4 * std::numeric_limits<float>::epsilon()) << x;
  }
  // Inputs outside the clamp must stay finite. exp(88) is about 1.65e38, still below the largest
  // float, so 1000 gives exactly the value for 88.
  EXPECT_TRUE(std::isfinite(transcribe::silero_fast_exp(1000.0f)));
  EXPECT_TRUE(std::isfinite(transcribe::silero_fast_exp(-1000.0f)));
  EXPECT_EQ(transcribe::silero_fast_exp(1000.0f), transcribe::silero_fast_exp(88.0f));

  // Gates of +-1000 reach the decoder straight from the combined bias.
  const auto g = testkit::tiny_silero_geometry();
  for (float gate : {1000.0f, -1000.0f}) {
    auto w = testkit::silero_random_weights(g, 16);
    // Signs alternate so that one run has gates at both extremes, and the second value of gate
    // swaps them.
    for (size_t i = 0; i < w.b_ih.size(); ++i) w.b_ih[i] = i % 2 == 0 ? gate : -gate;
    ModelPtr m = load(g, w);
    SessionPtr s = open_session(m.get());
    const auto pcm = testkit::silero_test_audio(static_cast<size_t>(8 * g.frame), 8);
    std::vector<float> probs(8);
    ASSERT_EQ(process(s, pcm.data(), 8, probs.data()), 0);
    for (float p : probs) {
      EXPECT_FALSE(std::isnan(p));
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 1.0f);
    }
  }
}

TEST_F(SileroInference, RoleAccess) {
  // A non-null start value proves that a refused open writes null to the output and does not
  // merely leave it untouched.
  transcribe_vad_session* out = reinterpret_cast<transcribe_vad_session*>(0x1);
  EXPECT_EQ(transcribe::vad_session_open(nullptr, 1, &out), 1);
  EXPECT_EQ(out, nullptr);

  ModelPtr whisper;
  const auto path = testkit::whisper_gguf(testkit::small_whisper_fixture()).write(dir.file("w.gguf"));
  ASSERT_EQ(load_path(path.string(), whisper), 0);
  // A loaded model of another family is refused with a different status than a null model.
  EXPECT_EQ(transcribe::vad_session_open(whisper.get(), 1, &out), 20);

  // Scripted heads: certain speech and certain silence.
  const auto g = testkit::standard_silero_geometry();
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(6 * g.frame), 9);
  // The two biases push the output to opposite ends, so a lost bias or a swapped sign fails at
  // least one pass.
  for (float bias : {20.0f, -20.0f}) {
    ModelPtr m = load(g, testkit::silero_random_weights(g, 17, bias));
    SessionPtr s = open_session(m.get());
    std::vector<float> probs(6);
    ASSERT_EQ(process(s, pcm.data(), 6, probs.data()), 0);
    for (float p : probs) {
      if (bias > 0) { EXPECT_GT(p, 0.99f); }
      else EXPECT_LT(p, 0.01f);
    }
  }
}

}  // namespace
