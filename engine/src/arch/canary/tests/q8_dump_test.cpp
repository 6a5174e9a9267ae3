// A file with every matrix stored Q8_0, its encoder taps dumped by a run
// and graded against the double-precision network of the stored values:
// on the processor the encoder's products are exact F32 products of the
// dequantised weights, so the taps match to F32 precision; on the Vulkan
// device both operands of a product are F16, so the taps match within
// twice what rounding them to F16 moves the reference.
#include "canary_test_util.hpp"

#include "devices.hpp"
#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/fastconformer_reference.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/operand_rounding.hpp"

#include <cstdio>
#include <map>

namespace {

namespace fs = std::filesystem;
using namespace canary_test;
using Rows = testkit::Rows;

// The shared conformer blocks in F32 against the double reference.
constexpr double kF32 = 3e-4;
// 41 encoder frames: every encoder product has enough rows for the
// processor's kernel.
constexpr int kSamples = 40 * 8 * 160;

testkit::CanaryFixture q8_fixture() {
  testkit::CanaryFixture f;
  f.encoder.layers = 2;
  f.encoder.d_model = 32;
  f.encoder.d_ff = 64;
  f.encoder.matrix = GGML_TYPE_Q8_0;
  f.dec_d = 32;
  f.dec_ff = 64;
  f.dec_matrix = GGML_TYPE_Q8_0;
  return f;
}

struct Graded {
  std::map<std::string, Rows> exact, rounded;
};

// The reference's taps: the front end and block 0, the last block, the
// final rows.
std::map<std::string, Rows> reference(const testkit::GgufBuilder& b, const testkit::CanaryFixture& f,
                                      const std::vector<std::vector<double>>& mel) {
  return {{"enc.block.0.out", testkit::fastconformer_ref_encoder(b, f.encoder, mel, "enc.", "", 1)},
          {"enc.block.1.out", testkit::fastconformer_ref_encoder(b, f.encoder, mel, "enc.", "", 2)},
          {"enc.final", testkit::fastconformer_ref_encoder(b, f.encoder, mel, "enc.", "")}};
}

Graded run_and_reference(int32_t backend, testkit::OperandRounding rounding, const fs::path& folder) {
  testkit::LogCapture log;
  const testkit::CanaryFixture f = q8_fixture();
  const testkit::GgufBuilder b = testkit::canary_gguf(f);
  Loaded m(b, 0, backend);
  EXPECT_TRUE(m.ok()) << log.dump();
  if (!m.ok()) return {};
  if (backend == TRANSCRIBE_BACKEND_VULKAN) {
    EXPECT_EQ(m.canary_model()->devices.primary_kind, transcribe::kKindVulkan);
  }
  // The random decoder runs to the end of its context without an end of
  // stream; the encoder has run by then.
  const transcribe_status st = m.run(tone(kSamples));
  EXPECT_TRUE(st == TRANSCRIBE_OK || st == TRANSCRIBE_ERR_OUTPUT_TRUNCATED) << st << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  EXPECT_TRUE(fs::exists(folder / "enc.final.f32"));
  const std::vector<float>& features = m.canary()->features;
  const int M = f.encoder.mels, T = static_cast<int>(features.size()) / M;
  std::vector<std::vector<double>> mel(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(M)));
  for (int t = 0; t < T; ++t)
    for (int r = 0; r < M; ++r) mel[static_cast<size_t>(t)][static_cast<size_t>(r)] = features[static_cast<size_t>(r * T + t)];
  Graded g;
  g.exact = reference(b, f, mel);
  EXPECT_GE(g.exact.at("enc.final").size(), 32u);
  if (rounding != testkit::OperandRounding::kNone) {
    testkit::reference_product_rounding() = rounding;
    g.rounded = reference(b, f, mel);
    testkit::reference_product_rounding() = testkit::OperandRounding::kNone;
  }
  return g;
}

TEST(CanaryQ8Dumps, ProcessorMatchesTheStoredNetwork) {
  init_backends();
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const Graded g = run_and_reference(TRANSCRIBE_BACKEND_CPU, testkit::OperandRounding::kNone, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const auto& [tap, want] : g.exact) {
    const double e = testkit::dump_rel_error(folder, tap, want);
    std::printf("processor %s: %.3g of the largest value\n", tap.c_str(), e);
    EXPECT_LE(e, kF32) << tap;
  }
}

TEST(CanaryQ8DumpsVulkan, DeviceWithinTheF16OperandBound) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const Graded g = run_and_reference(TRANSCRIBE_BACKEND_VULKAN, testkit::OperandRounding::kF16, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const auto& [tap, want] : g.exact) {
    const double e = testkit::dump_rel_error(folder, tap, want);
    const double bound = 2.0 * testkit::rel_error(g.rounded.at(tap), want) + kF32;
    std::printf("vulkan %s: %.3g of the largest value (bound %.3g)\n", tap.c_str(), e, bound);
    EXPECT_LE(e, bound) << tap;
  }
}

}  // namespace
