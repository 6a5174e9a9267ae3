// The scripted run on the software Vulkan device, chosen by automatic
// selection: the persistent step graph gives exactly the processor's text,
// segments and language.
#include "run_fixture.hpp"

#include "devices.hpp"
#include "kit/engine/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace whisper_run_test;

// Runs one model file and one audio buffer twice, first with the CPU requested and then with
// automatic selection. The CPU result is the reference for text, raw text, segments and language,
// and the literal strings at the end pin what both must say.
TEST(WhisperRunVulkan, PersistentStepGraphMatchesTheProcessor) {
  testkit::LogCapture log;
  transcribe_init_backends_params init;
  transcribe_init_backends_params_init(&init);
  ASSERT_EQ(transcribe_init_backends_ex(&init), 0);
  const testkit::GgufBuilder b = hello_world_f16_gguf();
  const std::vector<float> pcm = audio(32000 + 160);

  ScriptedModel cpu(b, TRANSCRIBE_BACKEND_CPU);
  ASSERT_TRUE(cpu.ok()) << log.dump();
  RunOptions o;
  const Result want = run(cpu, pcm, o);
  ASSERT_EQ(want.status, 0) << log.dump();
  // The reference has to come from the other step path; otherwise the persistent graph would be
  // compared with itself.
  ASSERT_FALSE(cpu.trace.windows.at(0).persistent_step);

  ScriptedModel gpu(b, TRANSCRIBE_BACKEND_AUTO);
  ASSERT_TRUE(gpu.ok()) << log.dump();
  const auto* model = dynamic_cast<const transcribe::whisper::WhisperModel*>(gpu.model);
  ASSERT_NE(model, nullptr);
  // Automatic selection may settle on another backend, and the comparison could then pass without
  // touching Vulkan.
  ASSERT_EQ(model->devices.primary_kind, transcribe::kKindVulkan) << transcribe_model_backend_name(gpu.model);
  const Result got = run(gpu, pcm, o);
  ASSERT_EQ(got.status, 0) << log.dump();
  // Two windows, each giving the phrase once, explain the doubled text expected below.
  ASSERT_EQ(gpu.trace.windows.size(), 2u);
  for (const auto& win : gpu.trace.windows) EXPECT_TRUE(win.persistent_step);
  EXPECT_EQ(gpu.whisper()->timing_slots[12].count, 0);
  EXPECT_EQ(got.text, want.text);
  EXPECT_EQ(got.raw_text, want.raw_text);
  EXPECT_EQ(got.segments, want.segments);
  EXPECT_EQ(got.language, want.language);
  EXPECT_EQ(got.text, "hello worldhello world");
  EXPECT_EQ(got.language, "de");
}

}  // namespace
