// The scripted model on the software Vulkan device: the run takes the
// static step graph and gives the processor's text; a batch of three
// without prefix takes the batched path and equals the single runs, and
// the same batch with a prefix runs one by one so that every decode sees
// the prefix.
#include "canary_test_util.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

#include <cstdlib>

namespace {

using namespace canary_test;
using namespace testkit;

TEST(CanaryVulkan, StaticStepAndBatchesMatchTheProcessor) {
  LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  CanaryFixture f = canary_script_fixture(CanaryLayout::kSingleSp);
  f.dec_matrix = GGML_TYPE_F16;
  f.encoder.matrix = GGML_TYPE_F16;
  f.encoder.kernel_type = GGML_TYPE_F16;
  const GgufBuilder plain = canary_scripted_gguf(CanaryScript::kHelloWorld, f);
  const std::vector<float> a = tone(8000), c = tone(12000, 0.05f), d = tone(4000, 0.02f);
  const std::vector<const float*> pcm = {a.data(), c.data(), d.data()};
  const std::vector<int32_t> counts = {8000, 12000, 4000};

  Loaded cpu(plain);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  ASSERT_EQ(cpu.run(a), 0) << log.dump();
  EXPECT_EQ(cpu.text(), "hello world");

  Loaded gpu(plain, 0, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  ASSERT_EQ(gpu.canary_model()->devices.primary_kind, transcribe::kKindVulkan)
      << transcribe_model_backend_name(gpu.model);
  ASSERT_EQ(gpu.run(a), 0) << log.dump();
  EXPECT_EQ(gpu.trace.strategy, DecodeStrategy::kStaticStep);
  EXPECT_EQ(gpu.text(), cpu.text());

  std::vector<std::string> single;
  for (const auto* samples : {&a, &c, &d}) {
    ASSERT_EQ(gpu.run(*samples), 0) << log.dump();
    single.push_back(gpu.text());
  }
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  gpu.canary()->batch_results.clear();
  log.clear();
  ASSERT_EQ(transcribe::canary::run_batch(gpu.session, pcm.data(), counts.data(), 3, nullptr), 0) << log.dump();
  EXPECT_TRUE(gpu.trace.batched);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "canary run_batch: n=3")) << log.dump();
  ASSERT_EQ(gpu.canary()->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(gpu.canary()->batch_results[i].status, 0) << i;
    EXPECT_EQ(gpu.canary()->batch_results[i].text, single[i]) << i;
  }

  // With a prefix the prompt grows by its piece: a file scripted for it.
  Loaded prefixed(canary_scripted_gguf(CanaryScript::kHelloWorld, f, 11), 0, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(prefixed.ok()) << log.dump();
  const transcribe_run_params rp = Loaded::params("en", "hello");
  std::vector<std::string> single_prefixed;
  for (const auto* samples : {&a, &c, &d}) {
    ASSERT_EQ(prefixed.run(*samples, rp), 0) << log.dump();
    single_prefixed.push_back(prefixed.text());
  }
  EXPECT_EQ(single_prefixed[0], "hello world");
  prefixed.canary()->batch_results.clear();
  ASSERT_EQ(transcribe::canary::run_batch(prefixed.session, pcm.data(), counts.data(), 3, &rp), 0) << log.dump();
  EXPECT_FALSE(prefixed.trace.batched);
  ASSERT_EQ(prefixed.canary()->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(prefixed.canary()->batch_results[i].text, single_prefixed[i]) << i;
    EXPECT_EQ(prefixed.canary()->batch_results[i].raw_text, " hello" + std::string(" hello world")) << i;
  }
}

}  // namespace

namespace {

using namespace canary_test;
using namespace testkit;

// Run with TRANSCRIBE_NO_FLASH set (its own ctest entry): without flash
// attention in the decoder the batch goes utterance by utterance.
TEST(CanaryVulkanNoFlash, BatchRunsOneByOne) {
  LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  CanaryFixture f = canary_script_fixture(CanaryLayout::kCanary);
  Loaded gpu(canary_scripted_gguf(CanaryScript::kHelloWorld, f), 0, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  EXPECT_FALSE(gpu.canary()->dec_flash);
  const std::vector<float> a = tone(8000), c = tone(4000, 0.05f);
  const std::vector<const float*> pcm = {a.data(), c.data()};
  const std::vector<int32_t> counts = {8000, 4000};
  ASSERT_EQ(transcribe::canary::run_batch(gpu.session, pcm.data(), counts.data(), 2, nullptr), 0) << log.dump();
  EXPECT_FALSE(gpu.trace.batched);
  ASSERT_EQ(gpu.canary()->batch_results.size(), 2u);
  EXPECT_EQ(gpu.canary()->batch_results[0].text, "hello world");
  EXPECT_EQ(gpu.canary()->batch_results[1].text, "hello world");
}

}  // namespace
