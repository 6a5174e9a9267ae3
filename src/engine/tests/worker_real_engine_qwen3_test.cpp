// The worker role of the executable over the real engine with a Qwen3-ASR
// model: the scripted file loads with its languages and runs to its text
// with the detected language.
#include "engine/protocol/json.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/qwen3_asr_gguf.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Loads a scripted model in a worker process, checks the languages it reports, then runs a tone
// with default options and expects both the text and a language in the answer. The request names
// no language, so the one in the transcript has to come from the model's side. Each answer is
// checked for presence and type before its fields are read, and the worker must exit with 0 after
// stdin closes.
TEST(WorkerRealEngineQwen3, LoadsAndRunsWithTheDetectedLanguage) {
  testkit::TempFolder folder;
  const auto model =
      testkit::qwen3_asr_scripted_gguf(testkit::Qwen3AsrScript::kHelloWorld).write(folder.file("qwen3.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "qwen3_asr");
  EXPECT_EQ(info->info.variant, "qwen3-asr");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
  EXPECT_TRUE(info->info.capabilities.supports_language_detect);
  // Compared with the kit's own list, the same source as the model file, so the test does not
  // repeat the languages.
  EXPECT_EQ(info->info.capabilities.languages, testkit::qwen3_asr_languages());

  // One second of a tone of about 127 Hz at the native rate.
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "hello world");
  // The field is optional: wrapping the expected value makes a missing language fail as an
  // ordinary mismatch, with no dereference.
  EXPECT_EQ(transcript->transcript.language, std::optional<std::string>("en"));
  ASSERT_EQ(transcript->transcript.segments.size(), 1u);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
