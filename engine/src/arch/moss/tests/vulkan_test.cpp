// The scripted model on the software Vulkan device, chosen by automatic
// selection, with decoder heads of 64 so that the device's attention
// kernels run: the processor's speaker segments, and adaptor rows within
// F16 tolerance of the processor's. Two utterances batched there take the
// batched decode and give each one's single-run text.
#include "moss_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/batch_rows.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace moss_test;
using testkit::MossScript;

TEST(MossVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::MossFixture f;
  f.head_dim = 64;
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::moss_scripted_gguf(MossScript::kSpeakers, f);
  const std::vector<float> a = audio(24000);
  const transcribe_run_params on = run_params(true, 1);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a, &on);
  ASSERT_EQ(want.status, 0) << log.dump();

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const MossModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a, &on);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, "Hello there. Hi!");
  EXPECT_EQ(got.segments, want.segments);
  EXPECT_EQ(got.times, want.times);
  EXPECT_EQ(got.speaker_segments, want.speaker_segments);

  const std::vector<float>& e_cpu = cpu.moss()->audio_embd;
  const std::vector<float>& e_gpu = gpu.moss()->audio_embd;
  ASSERT_EQ(e_cpu.size(), e_gpu.size());
  EXPECT_LT(relative_error(e_gpu, std::vector<double>(e_cpu.begin(), e_cpu.end())), 2e-2);

  // Two utterances of different lengths take the batched path on the
  // device; each row equals its single run there and on the processor.
  const std::vector<float> c = audio(12000, 0.02f);
  ASSERT_EQ(
      run_batch(gpu, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}, &on), 0)
      << log.dump();
  EXPECT_NE(gpu.moss()->kv_batched.k, nullptr);  // only the batched path makes it
  EXPECT_EQ(gpu.moss()->kv_batched_n_seq, 2);
  const std::vector<transcribe::UtteranceResult> rows = gpu.session->batch_results;
  ASSERT_EQ(rows.size(), 2u);
  testkit::expect_rows_like_single_runs(rows, got, run(gpu, c, &on), run(cpu, c, &on));
  EXPECT_EQ(rows[0].speaker_segments.size(), want.speaker_segments.size());
}

}  // namespace
