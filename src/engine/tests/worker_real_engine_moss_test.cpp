// The worker role of the executable over the real engine with a MOSS
// model: the scripted file loads and runs to its speaker segments with
// diarization on.
#include "engine/protocol/json.hpp"
#include "kit/chat_scripted/chat_scripted.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/moss_gguf.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Loads a scripted model in a worker process, runs a tone with diarization requested and checks
// the result in two places: the text segments with their speaker ids, and the separate list of
// speaker segments. The two must agree on who speaks and when the last turn ends. Closing stdin
// then ends the worker, which must exit with 0.
TEST(WorkerRealEngineMoss, LoadsAndRunsToSpeakerSegments) {
  testkit::TempFolder folder;
  const auto model = testkit::moss_scripted_gguf(testkit::MossScript::kSpeakers).write(folder.file("moss.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{model, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "moss");
  EXPECT_EQ(info->info.variant, "moss-transcribe-diarize");
  EXPECT_EQ(info->info.capabilities.native_sample_rate, 16000);

  // The tone lasts one second, yet the times expected below reach 3100 ms: they come from the
  // scripted output and not from the clip's length.
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  // Built as a variable because this run needs options that differ from a default Run.
  vp::request::Run run;
  run.options.diarize = vp::Toggle::On;
  run.options.timestamps = vp::TimestampKind::Auto;
  const auto ran = exchange(w, run, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  const vp::Transcript& t = transcript->transcript;
  EXPECT_EQ(t.text, "Hello there. Hi!");
  // Asserted before the segments are indexed.
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].text, "Hello there.");
  EXPECT_EQ(t.segments[0].t0_ms, 0);
  EXPECT_EQ(t.segments[0].t1_ms, 2480);
  // Speaker ids count from 1 here.
  EXPECT_EQ(t.segments[0].speaker_id, 1);
  EXPECT_EQ(t.segments[1].text, "Hi!");
  // The second turn starts where the first ends, at 2480 ms, with no gap or overlap.
  EXPECT_EQ(t.segments[1].t0_ms, 2480);
  EXPECT_EQ(t.segments[1].t1_ms, 3100);
  EXPECT_EQ(t.segments[1].speaker_id, 2);
  // The speaker list has its own size check, since it is a separate vector from the segments.
  ASSERT_EQ(t.speaker_segments.size(), 2u);
  EXPECT_EQ(t.speaker_segments[1].speaker_id, 2);
  EXPECT_EQ(t.speaker_segments[1].t1_ms, 3100);
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
