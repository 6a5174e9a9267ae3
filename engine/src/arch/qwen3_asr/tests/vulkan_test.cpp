// The scripted model on the software Vulkan device, chosen by automatic
// selection, with heads of 64 so that the device's attention kernels run:
// the processor's text and language, and an encoder output within F16
// tolerance of the processor's.
#include "qwen3_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace qwen3_test;
using testkit::Qwen3AsrScript;

TEST(Qwen3Vulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::Qwen3AsrFixture f;
  f.head_dim = 64;
  f.sections[0] = 16;
  f.sections[1] = 8;
  f.sections[2] = 8;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::qwen3_asr_scripted_gguf(Qwen3AsrScript::kHelloWorld, f);
  const std::vector<float> a = audio(24000);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const QwenAsrModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "hello world");
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.language, "en");

  const std::vector<float>& e_cpu = cpu.qwen()->audio_embd;
  const std::vector<float>& e_gpu = gpu.qwen()->audio_embd;
  ASSERT_EQ(e_cpu.size(), e_gpu.size());
  EXPECT_LT(relative_error(e_gpu, std::vector<double>(e_cpu.begin(), e_cpu.end())), 2e-2);
}

}  // namespace
