// The scripted model on the software Vulkan device, chosen by automatic
// selection, with decoder heads of 64 so that the device's attention
// kernels run: the processor's text, and audio embeddings (encoder and
// projector) within F16 tolerance of the processor's.
#include "arch/granite/tests/granite_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace granite_test;
using testkit::GraniteScript;

TEST(GraniteVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::GraniteFixture f = testkit::granite_scripted_fixture();
  f.dec_heads = 2;
  f.dec_kv_heads = 1;
  f.dec_head_dim = 64;
  f.matrix = GGML_TYPE_F16;
  const testkit::GgufBuilder b = ScriptedModel::scripted(GraniteScript::kHelloWorld, f);
  const std::vector<float> a = audio(24000);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const GraniteModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "Hello world");
  EXPECT_EQ(got.text, want.text);

  const std::vector<float>& e_cpu = cpu.granite()->audio_embd;
  const std::vector<float>& e_gpu = gpu.granite()->audio_embd;
  ASSERT_EQ(e_cpu.size(), e_gpu.size());
  double diff = 0, scale = 0;
  for (size_t i = 0; i < e_cpu.size(); ++i) {
    diff = std::max(diff, static_cast<double>(std::fabs(e_cpu[i] - e_gpu[i])));
    scale = std::max(scale, static_cast<double>(std::fabs(e_cpu[i])));
  }
  EXPECT_LT(diff / scale, 2e-2);
}

}  // namespace
