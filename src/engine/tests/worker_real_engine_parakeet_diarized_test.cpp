// The executable's worker role with a Parakeet model that carries a
// diarizer: a run with diarization on answers the speaker-attributed
// transcript with the diarizer's speaker segments, on the streaming and the
// offline per-speaker path; a run without it stays single-speaker.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/parakeet_scripted/parakeet_diarized.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <sched.h>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

// Sends a Run to a worker and hands back its transcript, or nothing along with a readable reason
// in debug. The test below calls it twice on each worker, first with diarization on and then with
// the default, so the second call also shows that no speaker data stays behind. The outer loop
// repeats this under two environment settings, with a new worker for each because the environment
// is passed when the process is started.
std::optional<vp::Transcript> run(testkit::WorkerProcess& w, vp::Toggle diarize, std::span<const float> samples,
                                  std::string& debug) {
  vp::request::Run r;
  r.options.diarize = diarize;
  EXPECT_TRUE(w.send(r, samples));
  auto frame = w.receive();
  // Two layers have to be checked: whether receive gave anything, and whether that holds a
  // message.
  if (!frame || !frame->has_value()) {
    debug = "no answer";
    return std::nullopt;
  }
  // Set before the type check, so that the caller can print the answer when it is not a
  // transcript.
  debug = vp::fmt_response_debug((*frame)->message);
  const auto* t = std::get_if<vp::response::Transcript>(&(*frame)->message);
  if (t == nullptr) return std::nullopt;
  return t->transcript;
}

TEST(WorkerRealEngineParakeetDiarized, RunsWithDiarizationNameTheSpeakers) {
  testkit::TempFolder folder;
  testkit::ParakeetDiarizedScript script;
  // The script numbers its speakers from 0, while the answers carry ids 1 and 2, hence the i + 1
  // below.
  script.speakers = {0, 1};
  const auto model = testkit::parakeet_diarized_gguf(script).write(folder.file("pd.gguf"));
  for (const char* env : {"TRANSCRIBE_MULTITALKER_MODE=streaming", "TRANSCRIBE_MULTITALKER_OFFLINE="}) {
    SCOPED_TRACE(env);
    testkit::WorkerOptions o;
    o.argv = {VOCARIN_EXE, "--transcribe-worker"};
    o.env = {env};
    // The worker inherits two processors, so its sessions use two threads.
    cpu_set_t saved, two;
    CPU_ZERO(&saved);
    CPU_ZERO(&two);
    // The mask is narrowed when it could be read and holds more than two processors; otherwise it
    // is left as it is.
    const bool narrowed = sched_getaffinity(0, sizeof saved, &saved) == 0 && CPU_COUNT(&saved) > 2;
    // Picks the first two processors from the saved mask instead of assuming 0 and 1, which this
    // process may not be allowed to use. With 4 to 7 allowed it takes 4 and 5.
    for (int cpu = 0, kept = 0; narrowed && cpu < CPU_SETSIZE && kept < 2; ++cpu)
      if (CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &two), ++kept;
    if (narrowed) sched_setaffinity(0, sizeof two, &two);
    testkit::WorkerProcess w(o);
    // Restored once the worker has been constructed, so the test's own thread and the next pass
    // start from the full mask again.
    if (narrowed) sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_TRUE(w.send(vp::request::Load{model, vp::Backend::Cpu, std::nullopt}));
    auto loaded = w.receive();
    ASSERT_TRUE(loaded && loaded->has_value());
    ASSERT_NE(std::get_if<vp::response::Loaded>(&(*loaded)->message), nullptr)
        << vp::fmt_response_debug((*loaded)->message) << w.stderr_text();
    const std::vector<float> audio(8000, 0.01f);
    std::string debug;
    const auto t = run(w, vp::Toggle::On, audio, debug);
    ASSERT_TRUE(t) << debug << w.stderr_text();
    // Both speakers say the same words, so the joined text repeats them.
    EXPECT_EQ(t->text, "hello world hello world");
    ASSERT_EQ(t->segments.size(), 2u) << debug;
    ASSERT_EQ(t->speaker_segments.size(), 2u) << debug;
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(t->segments[i].text, "hello world");
      EXPECT_EQ(t->segments[i].speaker_id, static_cast<int32_t>(i + 1));
      EXPECT_EQ(t->speaker_segments[i].speaker_id, static_cast<int32_t>(i + 1));
      EXPECT_EQ(t->speaker_segments[i].t0_ms, 0);
      // Both speakers cover 0 to 560 ms, so their turns overlap completely.
      EXPECT_EQ(t->speaker_segments[i].t1_ms, 7 * 80);
    }
    EXPECT_EQ(t->words.size(), 4u);
    // The third word is the second speaker's first. Its token index is 2, not 0: token indexes run
    // on through the whole transcript and do not restart with a segment.
    EXPECT_EQ(t->words[2].first_token, 2);
    const auto single = run(w, vp::Toggle::Default, audio, debug);
    ASSERT_TRUE(single) << debug;
    EXPECT_EQ(single->text, "hello world");
    ASSERT_EQ(single->segments.size(), 1u);
    // Id 0 marks a segment without an attributed speaker.
    EXPECT_EQ(single->segments[0].speaker_id, 0);
    EXPECT_TRUE(single->speaker_segments.empty());
    w.close_stdin();
    EXPECT_EQ(w.wait(), 0) << w.stderr_text();
  }
}

}  // namespace
}  // namespace vocarin::worker
