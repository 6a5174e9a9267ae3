// The language identifier and the Vulkan device: with no load parameters
// the engine's automatic choice takes the GPU, and the scores agree with
// the processor's.
#include "ecapa_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ecapa_test;

TEST(EcapaVulkan, AutomaticChoiceTakesTheGpuWithTheSameScores) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  ASSERT_EQ(transcribe_init_backends_ex(&params), 0);
  testkit::TempFolder dir;
  const auto shape = testkit::tiny_ecapa_shape();
  const auto path = testkit::ecapa_gguf(shape).write(dir.file("langid.gguf")).string();
  const auto pcm = testkit::ecapa_test_audio(8000, 2);

  auto scores = [&](const transcribe_load_params* p, int32_t kind, const char* backend) {
    ModelPtr m;
    EXPECT_EQ(load_path(path, m, p), 0);
    if (m == nullptr) return std::vector<float>{};
    EXPECT_EQ(as_ecapa(m)->devices.primary_kind, kind);
    EXPECT_STREQ(transcribe_model_backend_name(m.get()), backend);
    SessionPtr s = open_session(m.get());
    std::vector<float> out;
    EXPECT_EQ(identify(s, pcm, out), 0);
    return out;
  };
  const std::vector<float> gpu = scores(nullptr, transcribe::kKindVulkan, "Vulkan0");
  transcribe_load_params cpu_params;
  transcribe_load_params_init(&cpu_params);
  cpu_params.backend_request = TRANSCRIBE_BACKEND_CPU;
  const std::vector<float> cpu = scores(&cpu_params, transcribe::kKindCpu, "CPU");
  ASSERT_EQ(gpu.size(), 3u);
  ASSERT_EQ(cpu.size(), 3u);
  // The device may compute products in F16.
  EXPECT_LT(scaled_error(gpu, cpu), 2e-2);
}

}  // namespace
