// The scripted model on the software Vulkan device: the run takes the
// static step graph and gives the processor's text; a batch of three equals
// the single runs.
#include "run_fixture.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace cohere_test;
using testkit::CohereScript;

// Loads one file twice in one process, first on the processor for the reference text, then on
// Vulkan. The Vulkan session runs three tones singly, then again as a batch, and each batch result
// must equal its single run.
TEST(CohereVulkan, StaticStepAndBatchedDecodeMatchTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  // Sets up the backends for the whole process before any model loads, which is why both models
  // below pass false for cpu_only.
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::CohereFixture f = testkit::cohere_script_fixture();
  f.dec_matrix = GGML_TYPE_F16;
  f.encoder.matrix = GGML_TYPE_F16;
  f.encoder.kernel_type = GGML_TYPE_F16;
  const testkit::GgufBuilder b = testkit::cohere_scripted_gguf(CohereScript::kHelloWorld, f);
  // Three different lengths, so the batch has to cope with unequal items.
  const std::vector<float> a = tone(8000), c = tone(12000, 0.05f), d = tone(4000, 0.02f);

  Scripted cpu(b, 0, TRANSCRIBE_BACKEND_CPU, false);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  ASSERT_EQ(cpu.run(a), 0) << log.dump();
  const std::string want = text(cpu);
  EXPECT_EQ(want, "hello world");

  Scripted gpu(b, 0, TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const transcribe::cohere::CohereModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // Without this check, an automatic choice that fell back to the processor would go unnoticed
  // until later.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  ASSERT_EQ(gpu.run(a), 0) << log.dump();
  EXPECT_EQ(gpu.trace.strategy, transcribe::cohere::DecodeStrategy::kStaticStep);
  EXPECT_EQ(text(gpu), want);

  std::vector<std::string> single;
  for (const auto* pcm : {&a, &c, &d}) {
    ASSERT_EQ(gpu.run(*pcm), 0) << log.dump();
    single.push_back(text(gpu));
  }
  const std::vector<const float*> pcm = {a.data(), c.data(), d.data()};
  const std::vector<int32_t> counts = {8000, 12000, 4000};
  gpu.session->batch_results.clear();
  // Drops earlier messages so a failure dump shows the batch alone.
  log.clear();
  ASSERT_EQ(transcribe::cohere::run_batch(gpu.session, pcm.data(), counts.data(), 3, nullptr), 0) << log.dump();
  // Equal texts alone would not prove batching, since serial runs give them too.
  EXPECT_TRUE(gpu.trace.batched);
  ASSERT_EQ(gpu.session->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gpu.session->batch_results[i].status, 0) << i;
    EXPECT_EQ(gpu.session->batch_results[i].text, single[i]) << i;
  }
}

}  // namespace
