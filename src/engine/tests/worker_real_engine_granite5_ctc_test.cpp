// The worker role of the executable over the real engine with a Granite
// CTC model: the scripted file loads with its information and transcribes
// the tone clip.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/granite5_ctc_gguf.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Takes one scripted model through a worker process: the Load answer must describe the model, the
// Run answer must hold the text and its token ids, and closing stdin must end the process with
// exit code 0. Model, clip and token ids all come from the same test kit, so a change to one of
// them there has to keep the others in step.
TEST(WorkerRealEngineGranite5Ctc, LoadsAndRuns) {
  testkit::TempFolder folder;
  const auto model = testkit::granite5_ctc_scripted_gguf().write(folder.file("granite5_ctc.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  // One worker serves both requests in order; Run names no model and uses the one loaded here.
  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "granite_speech5_ctc");
  EXPECT_EQ(info->info.variant, "granite-speech-5.0-470m-turboctc");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
  EXPECT_FALSE(info->info.capabilities.supports_translate);
  EXPECT_FALSE(info->info.capabilities.supports_streaming);

  // The clip comes from the kit and not from a constant signal, since it belongs to the scripted
  // weights that must turn it into the two words.
  const std::vector<float> audio = testkit::granite5_ctc_hello_world_clip();
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "Hello world");
  // Stops the test on another count, as the next lines index tokens 0 and 1.
  ASSERT_EQ(transcript->transcript.tokens.size(), 2u);
  EXPECT_EQ(transcript->transcript.tokens[0].id, testkit::kG5Hello);
  EXPECT_EQ(transcript->transcript.tokens[1].id, testkit::kG5World);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
