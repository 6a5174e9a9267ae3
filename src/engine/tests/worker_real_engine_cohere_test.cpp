// The worker role of the executable over the real engine with a Cohere
// model: the scripted file loads with its information and runs to its text.
#include "engine/protocol/json.hpp"
#include "kit/cohere_scripted/cohere_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Writes a scripted model to disk, starts a worker process on it and trades one request for one
// answer at a time: Load, then Run, then a closed stdin that must end the process with exit code
// 0. An answer is an optional holding a variant, so the test first asserts that one came and then
// that it is the expected alternative. Failures print the worker's stderr.
TEST(WorkerRealEngineCohere, LoadsAndRuns) {
  testkit::TempFolder folder;
  const auto model =
      testkit::cohere_scripted_gguf(testkit::CohereScript::kHelloWorld).write(folder.file("cohere.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "cohere_asr");
  EXPECT_EQ(info->info.variant, "cohere-asr");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
  EXPECT_EQ(info->info.capabilities.max_audio_ms, 400000);

  // One second at the native rate of 16000, at a constant level with no speech in it, so the
  // expected words come from the script.
  const std::vector<float> audio(16000, 0.01f);
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "hello world");
  // No quit request is sent: the closed stdin is the worker's sign to leave, so it comes before
  // the wait.
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
