// A file with every matrix stored Q8_0, its encoder taps dumped by a run
// and graded against the double-precision network of the stored values:
// on the processor the encoder's products are exact F32 products of the
// dequantised weights, so the taps match to F32 precision; on the Vulkan
// device both operands of a product are F16, so the taps match within
// twice what rounding them to F16 moves the reference.
#include "parakeet_test_util.hpp"

#include "devices.hpp"
#include "dump.hpp"
#include "kit/engine/dump_files.hpp"
#include "kit/engine/log_capture.hpp"
#include "kit/engine/operand_rounding.hpp"
#include "kit/engine/parakeet_reference.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

using namespace parakeet_test;
using namespace transcribe::parakeet;
using Rows = testkit::Rows;

// The shared conformer blocks in F32 against the double reference.
constexpr double kF32 = 3e-4;
// 40 encoder frames: every encoder product has enough rows for the
// processor's kernel.
constexpr int kFrames = 40;

const char* const kTaps[] = {"enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final"};

testkit::ParakeetFixture q8_fixture() {
  testkit::ParakeetFixture f = testkit::parakeet_fixture("ctc", GGML_TYPE_Q8_0);
  f.att_left = 8;
  f.att_right = 8;
  return f;
}

std::vector<std::vector<double>> mel_rows(const std::vector<float>& features, int n_mels) {
  const int frames = static_cast<int>(features.size()) / n_mels;
  std::vector<std::vector<double>> mel(static_cast<size_t>(frames), std::vector<double>(static_cast<size_t>(n_mels)));
  for (int m = 0; m < n_mels; ++m)
    for (int t = 0; t < frames; ++t)
      mel[static_cast<size_t>(t)][static_cast<size_t>(m)] = features[static_cast<size_t>(m * frames + t)];
  return mel;
}

// Runs the file with dumping on; the reference's taps for the run's
// features under `rounding`, and the exact ones.
struct Graded {
  std::map<std::string, Rows> exact, rounded;
};

Graded run_and_reference(const transcribe_load_params* params, testkit::OperandRounding rounding,
                         const std::filesystem::path& folder) {
  testkit::LogCapture log;
  EXPECT_TRUE(transcribe::dump_init());
  testkit::TempFolder dir;
  const testkit::ParakeetFixture f = q8_fixture();
  const testkit::GgufBuilder b = testkit::parakeet_gguf(f);
  ModelPtr m;
  EXPECT_EQ(load_file(b, dir, m, params), 0) << log.dump();
  if (!m) return {};
  if (params != nullptr) {
    EXPECT_EQ(as_parakeet(m)->devices.primary_kind, transcribe::kKindVulkan);
  }
  SessionPtr s = open_session(m.get());
  ParakeetSession& ps = *as_parakeet(s);
  const std::vector<float> pcm = tone((kFrames * 8 - 5) * 160, 0.031f);
  const transcribe_run_params p = run_params();
  EXPECT_EQ(run_single(ps, *as_parakeet(m), pcm.data(), static_cast<int32_t>(pcm.size()), p, nullptr), 0)
      << log.dump();
  EXPECT_TRUE(transcribe::dump_active());
  EXPECT_TRUE(std::filesystem::exists(folder / "enc.final.f32"));
  const auto mel = mel_rows(ps.features, f.enc.mels);
  Graded g;
  testkit::parakeet_ref_encoder(b, f, mel, {8, 8}, -1, nullptr, &g.exact);
  EXPECT_EQ(g.exact.at("enc.final").size(), static_cast<size_t>(kFrames));
  if (rounding != testkit::OperandRounding::kNone) {
    testkit::reference_product_rounding() = rounding;
    testkit::parakeet_ref_encoder(b, f, mel, {8, 8}, -1, nullptr, &g.rounded);
    testkit::reference_product_rounding() = testkit::OperandRounding::kNone;
  }
  return g;
}

TEST(ParakeetQ8Dumps, ProcessorMatchesTheStoredNetwork) {
  testkit::init_cpu_only_backends();
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  const Graded g = run_and_reference(nullptr, testkit::OperandRounding::kNone, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const char* tap : kTaps) {
    const double e = testkit::dump_rel_error(folder, tap, g.exact.at(tap));
    std::printf("processor %s: %.3g of the largest value\n", tap, e);
    EXPECT_LE(e, kF32) << tap;
  }
}

TEST(ParakeetQ8DumpsVulkan, DeviceWithinTheF16OperandBound) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const auto folder = testkit::fresh_dump_folder();
  ASSERT_FALSE(folder.empty());
  transcribe_load_params vk = cpu_params();
  vk.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  const Graded g = run_and_reference(&vk, testkit::OperandRounding::kF16, folder);
  ASSERT_FALSE(g.exact.empty());
  for (const char* tap : kTaps) {
    const double e = testkit::dump_rel_error(folder, tap, g.exact.at(tap));
    const double bound = 2.0 * testkit::rel_error(g.rounded.at(tap), g.exact.at(tap)) + kF32;
    std::printf("vulkan %s: %.3g of the largest value (bound %.3g)\n", tap, e, bound);
    EXPECT_LE(e, bound) << tap;
  }
}

}  // namespace
