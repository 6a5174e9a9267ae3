// The scripted model on the software Vulkan device, chosen by automatic
// selection, with decoder heads of 64 so that the device's attention
// kernels run: the processor's text, and audio embeddings (encoder and
// projector) within F16 tolerance of the processor's. Two utterances
// batched there take the batched decode and give each one's single-run
// text.
#include "arch/granite/tests/granite_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/batch_rows.hpp"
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

  // Two utterances of different lengths take the batched path on the
  // device; each row equals its single run there and on the processor.
  const std::vector<float> c = audio(12000, 0.03f);
  const std::vector<const float*> pcm = {a.data(), c.data()};
  const std::vector<int32_t> counts = {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())};
  gpu.session->batch_results.clear();
  ASSERT_EQ(transcribe::granite::run_batch(gpu.session, pcm.data(), counts.data(), 2, nullptr), 0) << log.dump();
  EXPECT_NE(gpu.granite()->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(gpu.granite()->kv_batched_n_seq, 2);
  const std::vector<transcribe::UtteranceResult> rows = gpu.session->batch_results;
  testkit::expect_rows_like_single_runs(rows, got, run(gpu, c), run(cpu, c));
}

}  // namespace
