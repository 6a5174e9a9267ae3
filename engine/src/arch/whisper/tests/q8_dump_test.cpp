// A file with every 2-D matrix stored Q8_0 (convolution kernels F32), its
// encoder taps and first step's logits dumped and graded against the
// double-precision network of the stored values:
//  - on the processor the encoder's products are exact F32 products of the
//    dequantised weights, so its taps match to F32 precision; a decode step
//    multiplies with ggml's vector kernels, which round the activations to
//    Q8_0 blocks, so the logits match a reference that rounds them alike,
//    and the exact reference within what that rounding moves them;
//  - on the Vulkan device both operands of a product are F16, and Whisper
//    leaves the accumulator to the backend, which sums a Q8_0 weight's
//    matrix products in F16 there: the taps match within twice what
//    rounding the operands and those sums to F16 moves a reference.
#include "graph_runner.hpp"

#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/whisper_reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace {

using namespace whisper_test;
namespace w = transcribe::whisper;
using Rows = std::vector<std::vector<double>>;
using testkit::OperandRounding;

// F32 sums of the fixture's products reach a few 1e-7 of the largest value.
constexpr double kF32 = 1e-5;
constexpr int kFrames = 200;  // 100 encoder rows: every encoder product takes the processor's kernel

testkit::WhisperFixture q8_fixture() {
  testkit::WhisperFixture f;
  f.matrix = GGML_TYPE_Q8_0;
  f.conv = GGML_TYPE_F32;
  return f;
}

std::vector<float> mel() {
  std::vector<float> v(static_cast<size_t>(80) * kFrames);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.013f * static_cast<float>(i)) * 0.8f;
  return v;
}

const char* const kEncoderTaps[] = {"enc.embed.out", "enc.block.0.out", "enc.block.1.out", "enc.final"};

struct StepRun {
  std::vector<float> logits;  // the first step's (start of transcript at position 0)
};

// Encodes with dumping on and runs the first decoder step.
StepRun run(WhisperModel* m) {
  StepRun r;
  SessionPtr session = open_session(m);
  WhisperSession* s = as_whisper(session);
  const std::vector<float> x = mel();
  int T = 0;
  EXPECT_EQ(w::encode(*s, *m, x.data(), 80, kFrames, true, &T), 0);
  EXPECT_EQ(T, kFrames / 2);
  EXPECT_TRUE(w::kv_cache_init(s->kv, m->devices.primary, 8, T, 64, 2, GGML_TYPE_F32));
  EXPECT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperDecoderGraph c = w::build_cross_kv(s->compute_ctx, m->weights, m->hparams, s->kv, s->enc_out, T);
  EXPECT_TRUE(alloc(*s, *m, c.graph));
  EXPECT_TRUE(compute(*s, c.graph));
  EXPECT_TRUE(w::ensure_compute_ctx(*s, 8u << 20));
  w::WhisperStepGraph g = w::build_step(s->compute_ctx, m->weights, m->hparams, s->kv, 8, T, s->flash_attn_dec);
  EXPECT_TRUE(alloc(*s, *m, g.graph));
  upload(g.token_id, std::vector<int32_t>{testkit::kWhisperSot});
  upload(g.pos_id, std::vector<int32_t>{0});
  upload(g.kv_idx, std::vector<int64_t>{0});
  std::vector<ggml_fp16_t> mask(8, ggml_fp32_to_fp16(-INFINITY));
  mask[0] = ggml_fp32_to_fp16(0.0f);
  upload(g.mask, mask);
  if (g.cross_mask != nullptr) upload(g.cross_mask, cross_mask(static_cast<int>(g.cross_mask->ne[0]), 1, T));
  EXPECT_TRUE(compute(*s, g.graph));
  r.logits = download(g.logits);
  return r;
}

// The reference's encoder taps and first-step logits under one rounding.
struct Want {
  std::map<std::string, Rows> taps;
  Rows logits;
};

Want reference(const testkit::GgufBuilder& b, OperandRounding every, OperandRounding steps) {
  testkit::WhisperReference ref(b, q8_fixture());
  ref.round_operands(every, steps);
  Want out;
  const Rows enc = ref.encode(mel(), kFrames, &out.taps);
  out.logits = ref.decode({testkit::kWhisperSot}, enc, false);
  return out;
}

size_t arg_max(const std::vector<double>& v) { return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin()); }

// The gap between the largest and the second largest value.
double top_margin(const std::vector<double>& v) {
  std::vector<double> s = v;
  std::partial_sort(s.begin(), s.begin() + 2, s.end(), std::greater<>());
  return s[0] - s[1];
}

TEST(WhisperQ8Dumps, ProcessorMatchesTheStoredNetwork) {
  testkit::init_cpu_only_backends();
  testkit::LogCapture log;
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(transcribe::dump_init());
  testkit::TempFolder dir;
  const testkit::GgufBuilder b = testkit::whisper_gguf(q8_fixture());
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model), 0) << log.dump();
  const StepRun got = run(as_whisper(model));
  const Want exact = reference(b, OperandRounding::kNone, OperandRounding::kNone);
  const Want rounded = reference(b, OperandRounding::kNone, OperandRounding::kQ8Blocks);

  for (const char* tap : kEncoderTaps) {
    const double e = testkit::dump_rel_error(folder, tap, exact.taps.at(tap));
    std::printf("processor %s: %.3g of the largest value\n", tap, e);
    EXPECT_LE(e, kF32) << tap;
  }
  // The step's logits: F32 precision against the reference that rounds the
  // step's activations as the vector kernels do; against the exact
  // reference, within what that rounding moves the logits.
  const double vs_rounded = testkit::rel_error(got.logits, rounded.logits);
  const double moved = testkit::rel_error(rounded.logits, exact.logits);
  const double vs_exact = testkit::rel_error(got.logits, exact.logits);
  std::printf("processor step logits: %.3g against the Q8_0-rounding reference, %.3g against the exact one "
              "(the rounding moves them by %.3g)\n",
              vs_rounded, vs_exact, moved);
  EXPECT_LE(vs_rounded, kF32);
  EXPECT_LE(vs_exact, moved + kF32);
  // The greedy token is the exact network's where the top two logits lie
  // further apart than the rounding can move each of them.
  const std::vector<double> exact_row = exact.logits[0];
  double scale = 0.0;
  for (double v : exact_row) scale = std::max(scale, std::abs(v));
  const double bound = (moved + kF32) * scale;
  const std::vector<double> got_row(got.logits.begin(), got.logits.end());
  if (top_margin(exact_row) > 2.0 * bound) {
    EXPECT_EQ(arg_max(got_row), arg_max(exact_row));
  } else {
    ADD_FAILURE() << "the fixture's top two logits lie within the rounding bound " << bound;
  }
}

TEST(WhisperQ8DumpsVulkan, DeviceWithinTheF16SumBound) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(transcribe::dump_init());
  testkit::TempFolder dir;
  const testkit::GgufBuilder b = testkit::whisper_gguf(q8_fixture());
  transcribe_load_params vk = cpu_params();
  vk.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  ModelPtr model;
  ASSERT_EQ(load_file(b, dir, model, &vk), 0) << log.dump();
  ASSERT_EQ(as_whisper(model)->devices.primary_kind, transcribe::kKindVulkan);
  const StepRun got = run(as_whisper(model));
  const Want exact = reference(b, OperandRounding::kNone, OperandRounding::kNone);
  const Want half = reference(b, OperandRounding::kF16Sums, OperandRounding::kNone);
  for (const char* tap : kEncoderTaps) {
    const double e = testkit::dump_rel_error(folder, tap, exact.taps.at(tap));
    const double bound = 2.0 * testkit::rel_error(half.taps.at(tap), exact.taps.at(tap)) + kF32;
    std::printf("vulkan %s: %.3g of the largest value (bound %.3g)\n", tap, e, bound);
    EXPECT_LE(e, bound) << tap;
  }
  const double e = testkit::rel_error(got.logits, exact.logits);
  const double bound = 2.0 * testkit::rel_error(half.logits, exact.logits) + kF32;
  std::printf("vulkan step logits: %.3g of the largest value (bound %.3g)\n", e, bound);
  EXPECT_LE(e, bound);
}

}  // namespace
