// The worker role of the executable over the real engine with a
// non-autoregressive Granite model: the scripted file loads and the tone
// clip runs to its text.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite_nar_gguf.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Builds a model file from the kit's scripted fixture, loads it in a worker process and runs the
// kit's tone clip through it. Load has to succeed before Run, and both answers are unpacked the
// same way: is there an answer, is it the right alternative, are its fields as expected. A wrong
// alternative, such as an error, is printed in readable form together with the worker's stderr.
TEST(WorkerRealEngineGraniteNar, LoadsAndRuns) {
  testkit::TempFolder folder;
  const auto model =
      testkit::granite_nar_gguf(testkit::granite_nar_scripted_fixture()).write(folder.file("granite_nar.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "granite_speech_nar");
  EXPECT_EQ(info->info.variant, "granite-speech-nar");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);

  // Clip and fixture come from the same kit header and are meant to be used together.
  const std::vector<float> audio = testkit::granite_nar_tone_clip();
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "Hello world");
  // The whole text comes back as a single segment, not one per word.
  ASSERT_EQ(transcript->transcript.segments.size(), 1u);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
