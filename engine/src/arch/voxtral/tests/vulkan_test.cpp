// The scripted model on the software Vulkan device, chosen by automatic
// selection, with heads of 64 so that the device's attention kernels run:
// the processor's text, and audio embeddings within F16 tolerance of the
// processor's.
#include "voxtral_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace voxtral_test;
using testkit::VoxtralScript;

TEST(VoxtralVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::VoxtralFixture f;
  f.enc_d_model = 128;
  f.enc_heads = 2;
  f.head_dim = 64;
  f.kv_heads = 1;
  f.dec_heads = 2;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::voxtral_scripted_gguf(VoxtralScript::kHello, f);
  const std::vector<float> a = audio(6000);

  ScriptedModel cpu(b, 0, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, 0, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const VoxtralModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, testkit::kVoxtralTranscript);
  EXPECT_EQ(got.text, want.text);
  EXPECT_LT(relative_error(gpu.voxtral()->audio_embeds, cpu.voxtral()->audio_embeds), 2e-2);
}

}  // namespace
