// The scripted model on the software Vulkan device with a head width of 64,
// so that the device's attention kernels run, and with the direct
// point-wise path off there: the processor's tokens and times, single and
// batched.
#include "scripted_run.hpp"

#include "conformer/conformer.hpp"
#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

namespace {

using namespace medasr_test;

// Runs one script through two ScriptedModel objects, first on the processor and then on the device
// chosen automatically, and takes the first result as the measure for the second. The backends are
// set up once before either model is built, and cpu_only is false for both, so init_cpu_backends
// is not run before their loads. The same device session then takes a batch of two unequal
// lengths.
TEST(MedAsrVulkan, ScriptedRunMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  testkit::MedAsrScript script;
  // 128 over 2 heads gives the head width of 64.
  script.hidden = 128;
  script.n_heads = 2;
  script.matrix = GGML_TYPE_F16;
  const auto a = audio(kSecond);
  const auto c = audio(kSecond / 2, 0.2f);

  ScriptedModel cpu(script, TRANSCRIBE_BACKEND_CPU, false);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  const Result want = cpu.run(a);
  ASSERT_EQ(want.status, 0) << log.dump();
  EXPECT_EQ(want.text, "hello world");

  ScriptedModel gpu(script, TRANSCRIBE_BACKEND_AUTO, false);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const MedAsrModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // An automatic choice could fall back to the processor, and the comparison would then prove
  // nothing.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  EXPECT_FALSE(transcribe::use_direct_pw_conv(model->backend_name.c_str()));
  const Result got = gpu.run(a);
  ASSERT_EQ(got.status, 0) << log.dump();
  ASSERT_EQ(got.tokens.size(), want.tokens.size());
  for (size_t i = 0; i < want.tokens.size(); ++i) {
    EXPECT_EQ(got.tokens[i].id, want.tokens[i].id);
    EXPECT_EQ(got.tokens[i].t0_ms, want.tokens[i].t0_ms);
  }
  EXPECT_EQ(got.text, want.text);

  // Cleared by hand, as run_batch is called directly and the size is checked below.
  gpu.session->batch_results.clear();
  const float* pcm[2] = {a.data(), c.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(c.size())};
  ASSERT_EQ(transcribe::medasr::run_batch(gpu.session, pcm, n, 2, nullptr), 0) << log.dump();
  ASSERT_EQ(gpu.session->batch_results.size(), 2u);
  EXPECT_EQ(gpu.session->batch_results[0].text, want.text);
  EXPECT_EQ(gpu.session->batch_results[1].text, want.text);
}

}  // namespace
