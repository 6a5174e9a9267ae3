// The scripted run on the software Vulkan device chosen by auto selection:
// the processor's text, and the encoder and projector outputs within F16
// tolerance of the processor's.
#include "arch/granite_nar/tests/nar_test_util.hpp"

#include <cmath>

namespace {

using namespace nar_test;

TEST(NarVulkan, ScriptedRunMatchesTheProcessor) {
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const std::vector<float> pcm = testkit::granite_nar_tone_clip();
  testkit::GraniteNarFixture f = testkit::granite_nar_scripted_fixture();
  f.dec_heads = 2;
  f.dec_kv_heads = 1;
  f.dec_head_dim = 64;
  const testkit::GgufBuilder b = testkit::granite_nar_gguf(f);
  Loaded cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok());
  Loaded gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok());
  const auto* model = dynamic_cast<const GraniteNarModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result a = run(cpu, pcm), g = run(gpu, pcm);
  ASSERT_EQ(a.status, 0);
  ASSERT_EQ(g.status, 0);
  EXPECT_EQ(g.text, "Hello world");
  EXPECT_EQ(g.text, a.text);
  auto close = [](const std::vector<float>& x, const std::vector<float>& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i)
      if (std::fabs(x[i] - y[i]) > 2e-2f * (1.0f + std::fabs(x[i]))) return false;
    return true;
  };
  EXPECT_TRUE(close(cpu.nar()->enc_out, gpu.nar()->enc_out));
  // The audio embeddings are "proj.out" divided by the embedding multiplier.
  EXPECT_TRUE(close(cpu.nar()->audio_embd, gpu.nar()->audio_embd));
}

}  // namespace
