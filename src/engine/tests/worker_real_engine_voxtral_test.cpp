// The worker role of the executable over the real engine with a Voxtral
// model: the scripted file loads and its runs transcribe and translate.
#include "engine/protocol/json.hpp"
#include "kit/chat_scripted/voxtral_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// The scripted model gives one text for a transcription and another for a translation, so the two
// runs can tell whether the task in the request reached the engine.
TEST(WorkerRealEngineVoxtral, LoadsTranscribesAndTranslates) {
  testkit::TempFolder folder;
  const auto model =
      testkit::voxtral_scripted_gguf(testkit::VoxtralScript::kHello).write(folder.file("voxtral.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "voxtral");
  EXPECT_EQ(info->info.variant, "voxtral-mini-3b-2507");
  // The translation further down depends on this capability.
  EXPECT_TRUE(info->info.capabilities.supports_translate);

  // One tone serves both runs, so a difference between their texts can come only from the options.
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, testkit::kVoxtralTranscript);
  ASSERT_EQ(transcript->transcript.segments.size(), 1u);

  // Starts from the default options that the first run used and changes the task and target
  // language alone.
  vp::request::Run translate;
  translate.options.task = vp::Task::Translate;
  translate.options.target_language = "fr";
  const auto translated = exchange(w, translate, audio);
  ASSERT_TRUE(translated.has_value()) << w.stderr_text();
  const auto* answer = std::get_if<vp::response::Transcript>(&*translated);
  ASSERT_NE(answer, nullptr) << vp::fmt_response_debug(*translated) << "\n" << w.stderr_text();
  // Had the task been lost on the way, the first transcript would be expected here again.
  EXPECT_EQ(answer->transcript.text, testkit::kVoxtralAnswer);
  // The worker reads requests until its input ends, so this must come before the wait.
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
