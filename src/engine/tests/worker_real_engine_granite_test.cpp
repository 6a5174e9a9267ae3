// The worker role of the executable over the real engine with a Granite
// speech model: the scripted file loads and runs to its text.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/granite_scripted/granite_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Checks a full worker session with one scripted model: load it on the CPU backend, run a
// generated tone, compare the text, then close stdin and expect exit code 0. The model file is
// written before the worker starts and its path is passed in the Load request. The folder is
// declared ahead of the worker, so the worker object is destroyed first.
TEST(WorkerRealEngineGranite, LoadsAndRuns) {
  testkit::TempFolder folder;
  const auto model =
      testkit::granite_scripted_gguf(testkit::GraniteScript::kHelloWorld).write(folder.file("granite.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "granite_speech");
  EXPECT_EQ(info->info.variant, "granite-speech");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);

  // One second at 16000 samples per second; a step of 0.05 radians per sample gives a tone of
  // about 127 Hz. It holds no speech, so the words are the script's.
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "Hello world");
  ASSERT_EQ(transcript->transcript.segments.size(), 1u);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
