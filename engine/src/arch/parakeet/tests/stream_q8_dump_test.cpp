// A cache-aware streaming file with every allowed matrix stored Q8_0,
// streamed with dumping on; each chunk's encoder frames are graded against
// the double-precision network of the stored values (the offline chunked
// encoder, whose frames the chunks reproduce):
//  - on the processor a chunk has fewer rows than the exact kernel takes,
//    so every quantised product goes through ggml's vector kernels, which
//    round the activations to Q8_0 blocks: the chunks match a reference
//    that rounds them alike to F32 precision, and the exact reference
//    within what that rounding moves it; the greedy tokens are the exact
//    network's wherever its top two logits lie further apart than the
//    rounding can move them;
//  - on the Vulkan device both operands of a product are F16: the chunks
//    match within twice what rounding them to F16 moves the reference.
#include "stream_test_util.hpp"

#include "devices.hpp"
#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/operand_rounding.hpp"
#include "kit/engine/parakeet_reference.hpp"
#include "processor_products.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;
using testkit::OperandRounding;
using Rows = testkit::Rows;

// F32 sums of the fixture's products against the double reference.
constexpr double kF32 = 3e-4;
constexpr int kSamples = 24000;

testkit::ParakeetFixture q8_fixture() { return testkit::parakeet_cache_aware_fixture("rnnt", GGML_TYPE_Q8_0); }

// The reference network's encoder frames for the clip's features, with its
// products rounded as `rounding` says.
Rows reference_frames(const testkit::GgufBuilder& b, const std::vector<std::vector<double>>& mel,
                      OperandRounding rounding) {
  const testkit::ParakeetFixture f = q8_fixture();
  testkit::reference_product_rounding() = rounding;
  Rows enc = testkit::parakeet_ref_encoder(b, f, mel, {*f.att_left, *f.att_right, true});
  testkit::reference_product_rounding() = OperandRounding::kNone;
  return enc;
}

struct Streamed {
  std::vector<int> chunk_frames;  // encoder frames of each chunk, in order
  std::vector<EmittedToken> emitted;
  std::vector<std::vector<double>> mel;  // the clip's features [time][bins]
};

Streamed stream(const testkit::GgufBuilder& b, const transcribe_load_params* params) {
  testkit::LogCapture log;
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  EXPECT_TRUE(transcribe::dump_init());
  testkit::TempFolder dir;
  ModelPtr m;
  EXPECT_EQ(load_file(b, dir, m, params), 0) << log.dump();
  if (!m) return {};
  const ParakeetModel& pm = *as_parakeet(m);
  if (params != nullptr) {
    EXPECT_EQ(pm.devices.primary_kind, transcribe::kKindVulkan);
  }
  const std::vector<float> pcm = tone(kSamples, 0.037f);
  Streamed r;
  std::vector<float> features;
  int n_mels = 0, n_frames = 0;
  EXPECT_EQ(pm.frontend->compute(pcm.data(), pcm.size(), features, &n_mels, &n_frames, 1), 0);
  r.mel.assign(static_cast<size_t>(n_frames), std::vector<double>(static_cast<size_t>(n_mels)));
  for (int i = 0; i < n_mels; ++i)
    for (int t = 0; t < n_frames; ++t)
      r.mel[static_cast<size_t>(t)][static_cast<size_t>(i)] = features[static_cast<size_t>(i * n_frames + t)];
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  EXPECT_EQ(transcribe_stream_begin(s.get(), nullptr, nullptr), 0);
  EXPECT_TRUE(transcribe::dump_active());
  ps.stream.on_chunk = [&](const StreamChunkTrace& t) { r.chunk_frames.push_back(t.enc_frames); };
  for (const StreamStep& st : feed_in_pieces(s.get(), pcm, 1600)) EXPECT_EQ(st.status, 0) << log.dump();
  ps.stream.on_chunk = nullptr;
  r.emitted = ps.emitted;
  return r;
}

// The rows of `all` from `first` on, `n` of them.
Rows slice(const Rows& all, size_t first, size_t n) {
  if (first + n > all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.begin() + static_cast<std::ptrdiff_t>(first + n)};
}

// Each chunk's "stream.chunk.<i>.enc_out" against its rows of `want`, with
// the bound `bound(i, rows)`; the flushing last chunk, padded past the
// clip, is left out (its frames are not the offline encoder's).
template <class Bound>
void grade_chunks(const char* where, const std::filesystem::path& folder, const Streamed& r, const Rows& want,
                  Bound bound) {
  ASSERT_GE(r.chunk_frames.size(), 5u);
  size_t first = 0;
  for (size_t i = 0; i + 1 < r.chunk_frames.size(); ++i) {
    const size_t n = static_cast<size_t>(r.chunk_frames[i]);
    const std::string tap = "stream.chunk." + std::to_string(i) + ".enc_out";
    const Rows rows = slice(want, first, n);
    const double e = testkit::dump_rel_error(folder, tap, rows);
    const double b = bound(first, n);
    std::printf("%s %s: %.3g of the largest value (bound %.3g)\n", where, tap.c_str(), e, b);
    EXPECT_LE(e, b) << tap;
    first += n;
  }
}

size_t arg_max(const std::vector<double>& v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

double top_margin(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<>());
  return s[0] - s[1];
}

// The exact network's greedy RNN-T walk over `frames` frames (at most ten
// symbols a frame, as the engine), with the logits of every decision
// computed both exactly and with the Q8_0-rounding products (from the
// rounded frames, along the exact walk's tokens).
struct Walk {
  std::vector<EmittedToken> tokens;  // id and frame
  std::vector<int> decision_frame;
  std::vector<std::vector<double>> exact, rounded;
};

Walk reference_walk(const testkit::GgufBuilder& b, const Rows& exact_frames, const Rows& rounded_frames,
                    size_t frames) {
  const testkit::ParakeetFixture f = q8_fixture();
  const int H = f.predictor_hidden, blank = f.vocab;
  const std::vector<float> table = b.stored_values("pred.embed.weight");
  const std::vector<float> wx = b.stored_values("pred.lstm.0.Wx"), wh = b.stored_values("pred.lstm.0.Wh"),
                           bias = b.stored_values("pred.lstm.0.bias");
  std::vector<double> he(static_cast<size_t>(H), 0.0), ce = he, hr = he, cr = he;
  auto predict = [&](int token) {
    std::vector<double> x(static_cast<size_t>(H), 0.0);
    if (token >= 0)
      for (int i = 0; i < H; ++i) x[static_cast<size_t>(i)] = table[static_cast<size_t>(token * H + i)];
    testkit::parakeet_ref_lstm_step(wx, wh, bias, H, x, he, ce);
    testkit::reference_product_rounding() = OperandRounding::kQ8Blocks;
    testkit::parakeet_ref_lstm_step(wx, wh, bias, H, x, hr, cr);
    testkit::reference_product_rounding() = OperandRounding::kNone;
  };
  Walk w;
  predict(-1);
  for (size_t t = 0; t < frames; ++t) {
    for (int symbols = 0; symbols < 10; ++symbols) {
      const std::vector<double> le = testkit::parakeet_ref_joint(b, f.joint_activation, exact_frames[t], he);
      testkit::reference_product_rounding() = OperandRounding::kQ8Blocks;
      const std::vector<double> lr = testkit::parakeet_ref_joint(b, f.joint_activation, rounded_frames[t], hr);
      testkit::reference_product_rounding() = OperandRounding::kNone;
      w.exact.push_back(le);
      w.rounded.push_back(lr);
      w.decision_frame.push_back(static_cast<int>(t));
      const int k = static_cast<int>(arg_max(le));
      if (k == blank) break;
      w.tokens.push_back({k, 0.0f, static_cast<int32_t>(t), 1});
      predict(k);
    }
  }
  return w;
}

TEST(ParakeetStreamQ8Dumps, ProcessorChunksMatchTheRoundingNetwork) {
  testkit::init_cpu_only_backends();
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const testkit::GgufBuilder b = testkit::parakeet_gguf(q8_fixture());
  const Streamed r = stream(b, nullptr);
  ASSERT_FALSE(r.mel.empty());
  // Every chunk's products (the most rows: the cached and new frames'
  // relative positions) take ggml's vector kernels.
  for (int n : r.chunk_frames) ASSERT_LT(*q8_fixture().att_left + 2 * n - 1, transcribe::kProcessorProductMinRows);
  const Rows exact = reference_frames(b, r.mel, OperandRounding::kNone);
  const Rows rounded = reference_frames(b, r.mel, OperandRounding::kQ8Blocks);
  grade_chunks("processor (Q8_0-rounding reference)", folder, r, rounded, [](size_t, size_t) { return kF32; });
  grade_chunks("processor (exact reference)", folder, r, exact, [&](size_t first, size_t n) {
    return testkit::rel_error(slice(rounded, first, n), slice(exact, first, n)) + kF32;
  });

  // Tokens: the exact network's, up to the first decision whose top two
  // logits lie within twice what the rounding (plus F32 sums) moves a logit.
  const size_t frames = static_cast<size_t>(
      std::accumulate(r.chunk_frames.begin(), r.chunk_frames.end() - 1, 0));
  ASSERT_LE(frames, exact.size());
  const Walk w = reference_walk(b, exact, rounded, frames);
  double moved = 0.0, scale = 0.0;
  for (size_t i = 0; i < w.exact.size(); ++i)
    for (size_t k = 0; k < w.exact[i].size(); ++k) {
      moved = std::max(moved, std::abs(w.rounded[i][k] - w.exact[i][k]));
      scale = std::max(scale, std::abs(w.exact[i][k]));
    }
  const double bound = moved + kF32 * scale;
  int clear_frames = static_cast<int>(frames);
  double least = INFINITY;
  for (size_t i = 0; i < w.exact.size(); ++i) {
    const double margin = top_margin(w.exact[i]);
    least = std::min(least, margin);
    if (margin <= 2.0 * bound) {
      clear_frames = w.decision_frame[i];
      break;
    }
  }
  std::printf("processor tokens: %zu decisions over %zu frames, the rounding moves a logit by %.3g at most, "
              "the least top-two margin %.3g; frames with clear decisions: %d\n",
              w.exact.size(), frames, moved, least, clear_frames);
  EXPECT_GT(clear_frames, 0);
  std::vector<std::pair<int32_t, int32_t>> got, want;
  for (const EmittedToken& e : r.emitted)
    if (e.frame < clear_frames) got.emplace_back(e.id, e.frame);
  for (const EmittedToken& e : w.tokens)
    if (e.frame < clear_frames) want.emplace_back(e.id, e.frame);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(got, want);
}

TEST(ParakeetStreamQ8DumpsVulkan, DeviceChunksWithinTheF16OperandBound) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const testkit::GgufBuilder b = testkit::parakeet_gguf(q8_fixture());
  transcribe_load_params vk = cpu_params();
  vk.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  const Streamed r = stream(b, &vk);
  ASSERT_FALSE(r.mel.empty());
  const Rows exact = reference_frames(b, r.mel, OperandRounding::kNone);
  const Rows half = reference_frames(b, r.mel, OperandRounding::kF16);
  grade_chunks("vulkan", folder, r, exact, [&](size_t first, size_t n) {
    return 2.0 * testkit::rel_error(slice(half, first, n), slice(exact, first, n)) + kF32;
  });
}

}  // namespace
