// The worker role of the executable over the real engine with a MedASR
// model: the scripted file loads with its information and runs to its
// transcript with token times on the 40 ms grid.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/medasr_scripted/medasr_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

TEST(WorkerRealEngineMedAsr, LoadsAndRuns) {
  testkit::TempFolder folder;
  const auto model = testkit::medasr_scripted_gguf().write(folder.file("medasr.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "medasr");
  EXPECT_EQ(info->info.variant, "medasr");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
  EXPECT_EQ(info->info.capabilities.max_audio_ms, 40 * 512);
  EXPECT_FALSE(info->info.capabilities.supports_streaming);

  // One second: 23 encoder frames.
  const std::vector<float> audio(16000, 0.0f);
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "hello world");
  const auto& tokens = transcript->transcript.tokens;
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].id, testkit::kMaHello);
  EXPECT_EQ(tokens[0].t0_ms, 0);
  EXPECT_EQ(tokens[0].t1_ms, 40);
  EXPECT_EQ(tokens[1].id, testkit::kMaWorld);
  EXPECT_EQ(tokens[1].t0_ms, 880);
  EXPECT_EQ(tokens[1].t1_ms, 920);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
