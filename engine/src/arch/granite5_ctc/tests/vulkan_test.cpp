// The scripted file on the software Vulkan device picked by automatic
// selection: the processor's text, and CTC logits within F16 tolerance of
// the processor's, for a single run and a batch of two.
#include "scripted_run.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace g5_test;

// Largest absolute difference between two logit arrays. A size mismatch is reported but does not
// stop the loop, which covers the common length and so stays inside both arrays. Two empty arrays
// give 0.
double worst_gap(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double worst = 0.0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, static_cast<double>(std::abs(a[i] - b[i])));
  return worst;
}

TEST(Granite5CtcVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  // Backends are set up once here for both models, which is why each ScriptedModel below passes
  // false for cpu_only.
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const std::vector<float> a = testkit::granite5_ctc_hello_world_clip(), c(9000, 0.0f);

  ScriptedModel cpu(testkit::granite5_ctc_scripted_gguf(), TRANSCRIBE_BACKEND_CPU, false);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = cpu.run(a);
  ASSERT_EQ(want.status, 0) << log.dump();
  EXPECT_EQ(want.text, "Hello world");
  // Kept as a copy, because the session's own logits are read again after the batch further down.
  const std::vector<float> cpu_logits = cpu.g5()->logits;

  ScriptedModel gpu(testkit::granite5_ctc_scripted_gguf(), TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const Granite5CtcModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // Automatic selection could settle on another device; without this check the test might compare
  // the processor with itself and still pass.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = gpu.run(a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(got.text, want.text);
  EXPECT_LT(worst_gap(gpu.g5()->logits, cpu_logits), 2e-2);

  const float* pcm[2] = {a.data(), c.data()};
  const int32_t n[2] = {16000, 9000};
  // run_batch is called directly on both sessions, so their result lists are emptied by hand
  // first.
  cpu.g5()->batch_results.clear();
  gpu.g5()->batch_results.clear();
  ASSERT_EQ(transcribe::granite5_ctc::run_batch(cpu.session, pcm, n, 2, nullptr), 0) << log.dump();
  ASSERT_EQ(transcribe::granite5_ctc::run_batch(gpu.session, pcm, n, 2, nullptr), 0) << log.dump();
  // Compares the logits left by the two batch calls, so the silent second item is held to the same
  // tolerance.
  EXPECT_LT(worst_gap(gpu.g5()->logits, cpu.g5()->logits), 2e-2);
  ASSERT_EQ(gpu.g5()->batch_results.size(), 2u);
  EXPECT_EQ(gpu.g5()->batch_results[0].text, "Hello world");
  EXPECT_EQ(gpu.g5()->batch_results[1].text, "");
}

}  // namespace
