// GigaAM on the software Vulkan device (head size 64, so the device's flash
// attention kernels run): the scripted runs take the flash path and give
// the processor's tokens and times, whole and windowed, and the encoder
// output of a seeded file agrees with the processor's within F16 rounding.
#include "gigaam_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/fastconformer_gguf.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace gigaam_test;
using testkit::GigaamHead;
namespace g = transcribe::gigaam;

void init_all_backends() {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
}

void check_head(GigaamHead head) {
  testkit::LogCapture log;
  init_all_backends();
  const testkit::GgufBuilder b = testkit::gigaam_scripted_gguf(head, testkit::GigaamScript::kPrivetMir, true);
  Scripted cpu(b, TRANSCRIBE_BACKEND_CPU, false), gpu(b, TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(cpu.ok() && gpu.ok()) << log.dump();
  ASSERT_EQ(gpu.gmodel()->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  for (int n : {8000, 479840}) {
    SCOPED_TRACE(n);
    const std::vector<float> pcm = tone(n);
    ASSERT_EQ(cpu.run(pcm), 0) << log.dump();
    ASSERT_EQ(gpu.run(pcm), 0) << log.dump();
    EXPECT_TRUE(gpu.trace.flash);
    EXPECT_FALSE(cpu.trace.flash);
    EXPECT_EQ(gpu.tokens(), cpu.tokens());
    EXPECT_STREQ(transcribe_result_text(gpu.session), "привет мир");
  }
  // Seeded weights: the encoder outputs agree.
  testkit::GigaamFixture f = testkit::gigaam_script_fixture(head, true);
  f.matrix = GGML_TYPE_F16;
  f.pointwise = GGML_TYPE_F16;
  const testkit::GgufBuilder seeded = testkit::gigaam_gguf(f);
  Scripted c2(seeded, TRANSCRIBE_BACKEND_CPU, false), g2(seeded, TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(c2.ok() && g2.ok()) << log.dump();
  const int T = 101;
  const std::vector<float> mel = testkit::fastconformer_values(static_cast<size_t>(f.mels) * T, 8, 3.0f);
  std::vector<float> a, v;
  int32_t fa = 0, wa = 0, fv = 0, wv = 0;
  ASSERT_EQ(g::encode(*c2.gigaam(), *c2.gmodel(), mel.data(), T, false, a, fa, wa), 0);
  ASSERT_EQ(g::encode(*g2.gigaam(), *g2.gmodel(), mel.data(), T, false, v, fv, wv), 0);
  ASSERT_EQ(a.size(), v.size());
  double diff = 0.0, peak = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::abs(a[i] - v[i])));
    peak = std::max(peak, static_cast<double>(std::abs(a[i])));
  }
  EXPECT_LE(diff / peak, 2e-2);
}

TEST(GigaamVulkan, CtcMatchesTheProcessor) { check_head(GigaamHead::kCtc); }
TEST(GigaamVulkan, RnntMatchesTheProcessor) { check_head(GigaamHead::kRnnt); }

}  // namespace
