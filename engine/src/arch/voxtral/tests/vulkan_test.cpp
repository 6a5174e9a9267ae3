// The scripted model on the software Vulkan device, chosen by automatic
// selection, with heads of 64 so that the device's attention kernels run:
// the processor's text, and audio embeddings within F16 tolerance of the
// processor's. Two utterances batched there take the batched decode and
// give each one's single-run text.
#include "voxtral_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/batch_rows.hpp"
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

  // Two utterances of different lengths take the batched path on the
  // device; each row equals its single run there and on the processor.
  const std::vector<float> c = audio(3000, 0.11f);
  ASSERT_EQ(run_batch(gpu, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}), 0)
      << log.dump();
  EXPECT_NE(gpu.voxtral()->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(gpu.voxtral()->kv_batched_n, 2);
  const std::vector<transcribe::UtteranceResult> rows = gpu.session->batch_results;
  testkit::expect_rows_like_single_runs(rows, got, run(gpu, c), run(cpu, c));
}

}  // namespace
