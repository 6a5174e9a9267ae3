// The worker role of the executable over the real engine with GigaAM
// models: each scripted file loads with its information and runs to its
// tokens with their times.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/gigaam_scripted/gigaam_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Runs the same load, run and shutdown sequence for two model heads, with a new folder and a new
// worker process in each pass, so nothing carries over from one head to the next. The table
// supplies what differs between them, the variant name and the token start times; the text and the
// token count must be equal for both.
TEST(WorkerRealEngineGigaam, BothHeadsLoadAndRunWithTokenTimes) {
  struct Case {
    testkit::GigaamHead head;
    const char* variant;
    // Expected start of the two tokens in milliseconds, indexed like the transcript's tokens.
    std::vector<std::int64_t> t0;
  };
  for (const Case& c : {Case{testkit::GigaamHead::kCtc, "gigaam-v3-e2e-ctc", {0, 480}},
                        Case{testkit::GigaamHead::kRnnt, "gigaam-v3-e2e-rnnt", {0, 0}}}) {
    SCOPED_TRACE(c.variant);
    testkit::TempFolder folder;
    const auto model = testkit::gigaam_scripted_gguf(c.head).write(folder.file("gigaam.gguf"));
    testkit::WorkerProcess w(testkit::real_worker_options());

    const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
    ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
    const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
    ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
    EXPECT_EQ(info->info.arch, "gigaam");
    EXPECT_EQ(info->info.variant, c.variant);
    EXPECT_TRUE(info->info.supports_long_form);
    EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);

    // 8000 samples are half a second at the native rate of 16000.
    std::vector<float> audio(8000);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
    const auto ran = exchange(w, vp::request::Run{}, audio);
    ASSERT_TRUE(ran.has_value()) << w.stderr_text();
    const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
    ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
    EXPECT_EQ(transcript->transcript.text, "привет мир");
    // Asserted, not just expected, because the loop below indexes both tokens.
    ASSERT_EQ(transcript->transcript.tokens.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(transcript->transcript.tokens[i].t0_ms, c.t0[i]);
      // A token lasts 40 ms from its start: the second CTC token covers 480 to 520, while both
      // RNNT tokens cover 0 to 40.
      EXPECT_EQ(transcript->transcript.tokens[i].t1_ms, c.t0[i] + 40);
    }
    // The token's text keeps its leading marker bytes, which the transcript's text above does not
    // have.
    EXPECT_EQ(transcript->transcript.tokens[0].text, "\xE2\x96\x81привет");
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  }
}

}  // namespace
}  // namespace vocarin::worker
