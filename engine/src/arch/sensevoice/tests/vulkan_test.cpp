// The scripted model on the software Vulkan device with a head size of 64,
// so that the device's attention kernels run: the processor's tokens and
// text, single and batched.
#include "scripted_run.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace sensevoice_test;

// The same script and audio go through a model on the processor and then through one that picks
// its device itself, and the second must give the same token ids and text. The backends are
// initialised once up front, so both models are loaded with `cpu_only` false. The last part calls
// run_batch directly and reads its results from the session.
TEST(SenseVoiceVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::SenseVoiceScript script;
  script.num_mels = 16;
  script.d_model = 64;
  script.n_heads = 1;
  script.matrix = GGML_TYPE_F16;
  const auto a = audio(samples_for_rows(20));
  const auto c = audio(samples_for_rows(14), 0.2f);

  ScriptedModel cpu(script, TRANSCRIBE_BACKEND_CPU, false);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = cpu.run(a);
  ASSERT_EQ(want.status, 0) << log.dump();
  EXPECT_EQ(want.text, "hello world");

  ScriptedModel gpu(script, TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const SenseVoiceModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // An automatic request may settle on another device; without this check the comparison could
  // pass with both runs on the processor.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = gpu.run(a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(ids(got), ids(want));
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.language, "en");

  // Emptied first, so that the count of two below comes from this batch alone.
  gpu.session->batch_results.clear();
  const float* pcm[2] = {a.data(), c.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())};
  ASSERT_EQ(transcribe::sensevoice::run_batch(gpu.session, pcm, n, 2, nullptr), 0) << log.dump();
  ASSERT_EQ(gpu.session->batch_results.size(), 2u);
  EXPECT_EQ(gpu.session->batch_results[0].text, want.text);
  EXPECT_EQ(gpu.session->batch_results[1].text, want.text);
}

}  // namespace
