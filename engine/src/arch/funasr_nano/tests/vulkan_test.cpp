// The scripted model on the software Vulkan device, chosen by automatic
// selection, with heads of 64 so that the device's attention kernels run:
// the processor's text, and audio embeddings within F16 tolerance of the
// processor's. Two utterances batched there take the batched decode and
// give each one's single-run text.
#include "funasr_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/batch_rows.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace funasr_test;

TEST(NanoVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  FunAsrNanoFixture f;
  f.d_model = 128;
  f.enc_heads = 2;
  f.adaptor_heads = 1;
  f.adaptor_d_head = 64;
  f.hidden = 64;
  f.head_dim = 64;
  f.ffn = 64;
  f.matrix = GGML_TYPE_F16;
  const GgufBuilder b = testkit::funasr_nano_scripted_gguf(FunAsrNanoScript::kHelloWorld, f);
  const std::vector<float> a = audio(24000);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const FunAsrNanoModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "hello world");
  EXPECT_EQ(got.text, want.text);

  const std::vector<float>& e_cpu = as_nano(cpu)->audio_embd;
  const std::vector<float>& e_gpu = as_nano(gpu)->audio_embd;
  ASSERT_EQ(e_cpu.size(), e_gpu.size());
  EXPECT_LT(relative_error(e_gpu, std::vector<double>(e_cpu.begin(), e_cpu.end())), 2e-2);

  // Two utterances of different lengths take the batched path on the
  // device; each row equals its single run there and on the processor.
  const std::vector<float> c = audio(12000, 0.02f);
  ASSERT_EQ(nano_batch(gpu, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}), 0)
      << log.dump();
  EXPECT_NE(as_nano(gpu)->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(as_nano(gpu)->kv_batched_n_seq, 2);
  const std::vector<transcribe::UtteranceResult> rows = gpu.session->batch_results;
  testkit::expect_rows_like_single_runs(rows, got, run(gpu, c), run(cpu, c));
}

}  // namespace
