// The diarizer on the Vulkan device agrees with the processor.
#include "sortformer_test_util.hpp"

#include <gtest/gtest.h>

namespace {

using namespace sortformer_test;

// Runs one model file and one signal through both backends and compares the probabilities, with
// the processor's result as the reference.
TEST(SortformerVulkan, DiarizationAgreesWithTheProcessor) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  ASSERT_EQ(transcribe_init_backends_ex(&params), 0);
  testkit::TempFolder dir;
  // Written once and loaded twice, so both runs see the same weights.
  const auto path = testkit::sortformer_gguf(testkit::sortformer_fixture(2)).write(dir.file("diar.gguf")).string();
  const std::vector<float> pcm = test_audio(4.0);
  // The checks inside are EXPECT because ASSERT needs a function returning void.
  auto run = [&](const transcribe_load_params* p, int32_t kind) {
    ModelPtr m;
    EXPECT_EQ(load_path(path, m, p), 0);
    if (m == nullptr) return DiarizationOutput{};
    // Without this check a Vulkan request served by the processor would compare the processor with
    // itself and pass.
    EXPECT_EQ(as_sortformer(m)->devices.primary_kind, kind);
    // Declared after the model, so it is destroyed first.
    SessionPtr s = open_session(m.get());
    DiarizationOutput out;
    EXPECT_EQ(diarize(s, pcm, out), 0);
    return out;
  };
  transcribe_load_params cpu_params;
  transcribe_load_params_init(&cpu_params);
  cpu_params.backend_request = TRANSCRIBE_BACKEND_CPU;
  const DiarizationOutput cpu = run(&cpu_params, transcribe::kKindCpu);
  transcribe_load_params gpu_params;
  transcribe_load_params_init(&gpu_params);
  gpu_params.backend_request = TRANSCRIBE_BACKEND_VULKAN;
  const DiarizationOutput gpu = run(&gpu_params, transcribe::kKindVulkan);
  // These stop the test, since the loop below indexes both vectors by the processor's size.
  ASSERT_EQ(gpu.n_frames, cpu.n_frames);
  ASSERT_EQ(gpu.probs.size(), cpu.probs.size());
  ASSERT_GT(cpu.n_frames, 0);
  // The limit is an integer division: 400 probabilities allow 8 outliers.
  int far = 0;
  for (size_t i = 0; i < cpu.probs.size(); ++i) far += std::abs(gpu.probs[i] - cpu.probs[i]) > 2e-2f ? 1 : 0;
  // F16 arithmetic on the device may move a cache selection late in the
  // run; nearly every probability still agrees.
  EXPECT_LE(far, static_cast<int>(cpu.probs.size() / 50)) << far;
  for (size_t i = 0; i < 16; ++i) EXPECT_NEAR(gpu.probs[i], cpu.probs[i], 2e-2f) << i;
}

}  // namespace
