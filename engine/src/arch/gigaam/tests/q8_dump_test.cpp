// A file with every matrix stored Q8_0, its encoder taps dumped and graded
// against the double-precision network of the stored values: on the
// processor the encoder's products are exact F32 products of the
// dequantised weights, so the taps match to F32 precision; on the Vulkan
// device both operands of a product are F16, so the taps match within
// twice what rounding them to F16 moves the reference.
#include "gigaam_test_util.hpp"

#include "devices.hpp"
#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/gigaam_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/operand_rounding.hpp"

#include <cstdio>
#include <map>

namespace {

using namespace gigaam_test;
using testkit::GigaamFixture;
namespace g = transcribe::gigaam;
using Rows = testkit::Rows;

// The F32 file's tolerance against the same reference.
constexpr double kF32 = 1e-4;
// 160 mel frames, 40 encoder frames: every encoder product has enough
// rows for the processor's kernel.
constexpr int kMelFrames = 160;

const char* const kTaps[] = {"enc.subsample.out", "enc.block.0.after_attn", "enc.block.0.after_conv",
                             "enc.block.0.out", "enc.block.1.out"};

GigaamFixture q8_fixture() {
  GigaamFixture f;
  f.d_model = 32;
  f.d_ff = 64;
  f.matrix = GGML_TYPE_Q8_0;
  return f;
}

struct Graded {
  std::map<std::string, Rows> exact, rounded;
};

Graded run_and_reference(int32_t backend, testkit::OperandRounding rounding, const std::filesystem::path& folder) {
  testkit::LogCapture log;
  EXPECT_TRUE(transcribe::dump_init());
  const GigaamFixture f = q8_fixture();
  const testkit::GgufBuilder b = testkit::gigaam_gguf(f);
  testkit::TempFolder dir;
  ModelPtr model;
  EXPECT_EQ(load_file(b, dir, model, backend), 0) << log.dump();
  if (!model) return {};
  if (backend == TRANSCRIBE_BACKEND_VULKAN) {
    EXPECT_EQ(as_gigaam(model)->devices.primary_kind, transcribe::kKindVulkan);
  }
  SessionPtr session = open_session(model.get());
  const std::vector<float> mel = testkit::fastconformer_values(static_cast<size_t>(f.mels) * kMelFrames, 9, 3.0f);
  std::vector<float> out;
  int32_t frames = 0, width = 0;
  EXPECT_EQ(g::encode(*as_gigaam(session), *as_gigaam(model), mel.data(), kMelFrames, true, out, frames, width), 0)
      << log.dump();
  EXPECT_EQ(frames, kMelFrames / 4);
  EXPECT_TRUE(std::filesystem::exists(folder / "enc.block.0.out.f32"));
  Graded gr;
  testkit::gigaam_ref_encoder(b, f, mel, kMelFrames, 0, &gr.exact);
  if (rounding != testkit::OperandRounding::kNone) {
    testkit::reference_product_rounding() = rounding;
    testkit::gigaam_ref_encoder(b, f, mel, kMelFrames, 0, &gr.rounded);
    testkit::reference_product_rounding() = testkit::OperandRounding::kNone;
  }
  return gr;
}

TEST(GigaamQ8Dumps, ProcessorMatchesTheStoredNetwork) {
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const Graded g = run_and_reference(TRANSCRIBE_BACKEND_CPU, testkit::OperandRounding::kNone, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const char* tap : kTaps) {
    const double e = testkit::dump_rel_error(folder, tap, g.exact.at(tap));
    std::printf("processor %s: %.3g of the largest value\n", tap, e);
    EXPECT_LE(e, kF32) << tap;
  }
}

TEST(GigaamQ8DumpsVulkan, DeviceWithinTheF16OperandBound) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const Graded g = run_and_reference(TRANSCRIBE_BACKEND_VULKAN, testkit::OperandRounding::kF16, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const char* tap : kTaps) {
    const double e = testkit::dump_rel_error(folder, tap, g.exact.at(tap));
    const double bound = 2.0 * testkit::rel_error(g.rounded.at(tap), g.exact.at(tap)) + kF32;
    std::printf("vulkan %s: %.3g of the largest value (bound %.3g)\n", tap, e, bound);
    EXPECT_LE(e, bound) << tap;
  }
}

}  // namespace
