// The scripted model on the software Vulkan device, chosen by automatic
// selection: the run takes the reusable step graph and gives the
// processor's text; the batch equals the single runs.
#include "run_fixture.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace moonshine_run_test;
using testkit::MoonshineScript;

// Runs one scripted file on the processor and on the Vulkan device and expects equal text from
// both. The processor's run comes first and serves as the reference; the device's session then
// does a single run, a batch of two lengths, and one more single run to compare the second slot
// with. No choices are forced here, so the step graph and the batched strategy must follow from
// the device itself.
TEST(MoonshineVulkan, StepGraphAndBatchedDecodeMatchTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::MoonshineFixture f = testkit::moonshine_script_fixture();
  // Both devices load the same file with 16-bit weights, so a difference in text can come only
  // from the computation.
  f.matrix = GGML_TYPE_F16;
  f.conv = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::moonshine_scripted_gguf(MoonshineScript::kHelloWorld, f);
  const std::vector<float> a = audio(6000);
  const std::vector<float> c = audio(3000, 0.2f);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = run(cpu, a);
  ASSERT_EQ(want.status, 0) << log.dump();
  EXPECT_EQ(cpu.trace.path, transcribe::moonshine::DecodePath::kRebuilt);

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const transcribe::moonshine::MoonshineModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // Automatic selection could settle on another device, and the rest would then compare the
  // processor with itself, so the test stops here in that case.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, a);
  ASSERT_EQ(got.status, 0) << log.dump();
  EXPECT_EQ(gpu.trace.path, transcribe::moonshine::DecodePath::kStepGraph);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.text, "Hello world");

  ASSERT_EQ(run_batch(gpu, {a.data(), c.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())}), 0)
      << log.dump();
  EXPECT_EQ(gpu.trace.strategy, transcribe::moonshine::BatchStrategy::kBatched);
  ASSERT_EQ(gpu.session->batch_results.size(), 2u);
  // This single run comes before the batch slots are read, so the checks below also depend on
  // transcribe_run leaving batch_results as they were.
  const Result single = run(gpu, c);
  EXPECT_EQ(gpu.session->batch_results[0].text, want.text);
  EXPECT_EQ(gpu.session->batch_results[1].text, single.text);
  EXPECT_EQ(gpu.session->batch_results[1].status, single.status);
}

}  // namespace
