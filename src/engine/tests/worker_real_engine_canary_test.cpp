// The worker role of the executable over the real engine with Canary
// models of both prompt formats: the scripted file loads with its
// capabilities (translation, languages) and a Russian run gives its text,
// as the dictation pipeline uses the catalog's Russian model.
#include "engine/protocol/json.hpp"
#include "kit/canary_scripted/canary_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

TEST(WorkerRealEngineCanary, LoadsAndRunsInRussian) {
  for (const testkit::CanaryLayout layout : {testkit::CanaryLayout::kSingleSp, testkit::CanaryLayout::kCanary}) {
    SCOPED_TRACE(static_cast<int>(layout));
    testkit::TempFolder folder;
    const auto model = testkit::canary_scripted_gguf(testkit::CanaryScript::kHelloWorld,
                                                     testkit::canary_script_fixture(layout))
                           .write(folder.file("canary.gguf"));
    testkit::WorkerProcess w(testkit::real_worker_options());

    const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
    ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
    const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
    ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
    EXPECT_EQ(info->info.arch, "canary");
    EXPECT_EQ(info->info.variant, "canary");
    EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);
    EXPECT_TRUE(info->info.capabilities.supports_translate);
    EXPECT_EQ(info->info.capabilities.languages, (std::vector<std::string>{"en", "de", "ru"}));
    EXPECT_EQ(info->info.capabilities.max_audio_ms, 400000);

    const std::vector<float> audio(16000, 0.01f);
    vp::request::Run run;
    run.options.language = "ru";
    const auto ran = exchange(w, run, audio);
    ASSERT_TRUE(ran.has_value()) << w.stderr_text();
    const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
    ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
    EXPECT_EQ(transcript->transcript.text, "hello world");
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  }
}

}  // namespace
}  // namespace vocarin::worker
