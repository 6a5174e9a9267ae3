// The worker role of the executable over the real engine with a Moonshine
// model: the scripted file loads with its information, runs to its text,
// and a stream is refused by the engine (the family has no stream hooks).
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

TEST(WorkerRealEngineMoonshine, LoadsRunsAndRefusesAStream) {
  testkit::TempFolder folder;
  const auto model =
      testkit::moonshine_scripted_gguf(testkit::MoonshineScript::kHelloWorld).write(folder.file("moonshine.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "moonshine");
  EXPECT_EQ(info->info.variant, "moonshine");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
  EXPECT_FALSE(info->info.capabilities.supports_streaming);
  EXPECT_FALSE(info->info.capabilities.supports_translate);
  EXPECT_FALSE(info->info.capabilities.supports_language_detect);
  EXPECT_EQ(info->info.capabilities.max_audio_ms, 128 * 250);

  const std::vector<float> audio(8000, 0.0f);
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "Hello world");

  const auto stream = exchange(w, vp::request::StreamBegin{});
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(vp::fmt_response_debug(*stream),
            vp::fmt_response_debug(
                vp::response::Error{"not implemented by this model: stream begin: not implemented (status 2)"}));
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
