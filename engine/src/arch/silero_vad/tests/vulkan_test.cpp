// The voice-activity model and the Vulkan device: the processor unless a
// device is asked for.
#include "silero_test_util.hpp"

#include <gtest/gtest.h>


namespace {

using namespace silero_test;

// Loads one file three times, with no parameters, with default parameters and with an explicit
// Vulkan request, and runs the same 40 frames through each model. The first two must land on the
// processor and agree bit for bit. The third must land on the Vulkan device, so the test needs a
// machine that has one.
TEST(SileroVulkan, ProcessorUnlessAskedAndTheSameProbabilities) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  ASSERT_EQ(transcribe_init_backends_ex(&params), 0);
  testkit::TempFolder dir;
  const auto g = testkit::tiny_silero_geometry();
  const auto w = testkit::silero_random_weights(g, 31);
  const auto path = testkit::silero_gguf(g, w).write(dir.file("vad.gguf")).string();
  const auto pcm = testkit::silero_test_audio(static_cast<size_t>(40 * g.frame), 2);

  auto probabilities = [&](const transcribe_load_params* p, int32_t kind) {
    ModelPtr m;
    EXPECT_EQ(load_path(path, m, p), 0);
    // A failed load yields an empty vector, which the size check below catches before anything is
    // indexed.
    if (m == nullptr) return std::vector<float>{};
    EXPECT_EQ(as_silero(m)->devices.primary_kind, kind);
    SessionPtr s = open_session(m.get());
    std::vector<float> out(40);
    EXPECT_EQ(process(s, pcm.data(), 40, out.data()), 0);
    return out;
  };
  const std::vector<float> cpu = probabilities(nullptr, transcribe::kKindCpu);
  transcribe_load_params auto_params;
  transcribe_load_params_init(&auto_params);
  EXPECT_EQ(probabilities(&auto_params, transcribe::kKindCpu), cpu);
  transcribe_load_params explicit_params;
  transcribe_load_params_init(&explicit_params);
  explicit_params.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  const std::vector<float> gpu = probabilities(&explicit_params, transcribe::kKindVulkan);
  ASSERT_EQ(gpu.size(), cpu.size());
  // Another device may round differently, so a small absolute difference is allowed here.
  for (size_t i = 0; i < cpu.size(); ++i) EXPECT_NEAR(gpu[i], cpu[i], 2e-3) << i;
}

}  // namespace
