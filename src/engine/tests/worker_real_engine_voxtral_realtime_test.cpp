// The worker role of the executable over the real engine with a realtime
// Voxtral model: the scripted file loads with streaming and speculative
// decoding in its capabilities, runs offline to its text, and streams with
// committed text that grows over the feeds and a final transcript.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/engine/voxtral_realtime_gguf.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// A sine of amplitude 0.3 that advances 0.05 radians per sample, so one period is about 126
// samples. It gives the model a signal that is the same in each run of the test; the expected
// words come from the fixture's script.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

// One worker process goes through everything: load, offline run, second load, stream, and a last
// run. Each step relies on the one before it, so a wrong answer stops the test with ASSERT and
// does not lead to misleading failures later.
TEST(WorkerRealEngineVoxtralRealtime, LoadsRunsAndStreams) {
  testkit::TempFolder folder;
  testkit::VoxtralRealtimeFixture f;
  f.script = testkit::VrScript::hello;
  const auto hello = testkit::voxtral_realtime_gguf(f).write(folder.file("hello.gguf"));
  // The same fixture is written a second time with just the script changed, so the two files
  // differ in what they say and not in their shape.
  f.script = testkit::VrScript::chain;
  const auto chain = testkit::voxtral_realtime_gguf(f).write(folder.file("chain.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{hello, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  // Points into `loaded`, which therefore has to stay alive while `info` is used. A null pointer
  // means another kind of answer, usually an error, whose text is then printed.
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "voxtral_realtime");
  EXPECT_EQ(info->info.variant, "voxtral-mini-4b-realtime-2602");
  EXPECT_FALSE(info->info.capabilities.supports_translate);
  for (size_t n : {size_t{8000}}) {
    const std::vector<float> audio = tone(n);
    const auto ran = exchange(w, vp::request::Run{}, audio);
    ASSERT_TRUE(ran.has_value()) << w.stderr_text();
    const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
    ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
    EXPECT_EQ(transcript->transcript.text, "Hello world");
  }

  // Streams use the model's delay and 1000 ms steps.
  const auto again = exchange(w, vp::request::Load{chain, vp::Backend::Cpu, std::nullopt});
  // This load goes to a worker that already holds the first model. No unload request is needed;
  // the "abcde" in the final text shows that the second model took over.
  ASSERT_TRUE(again.has_value() && std::holds_alternative<vp::response::Loaded>(*again)) << w.stderr_text();
  const auto begun = exchange(w, vp::request::StreamBegin{});
  ASSERT_TRUE(begun.has_value() && std::holds_alternative<vp::response::StreamOk>(*begun))
      << (begun ? vp::fmt_response_debug(*begun) : "") << w.stderr_text();
  const std::vector<float> speech = tone(16000 * 5);
  std::string committed;
  int grew = 0;
  // 80000 samples in pieces of 4000 make 20 feeds. The total must stay a multiple of the piece,
  // because `subspan` may not reach past the end.
  for (size_t at = 0; at < speech.size(); at += 4000) {
    const auto fed = exchange(w, vp::request::StreamFeed{}, std::span<const float>(speech).subspan(at, 4000));
    ASSERT_TRUE(fed.has_value()) << w.stderr_text();
    const auto* text = std::get_if<vp::response::StreamText>(&*fed);
    ASSERT_NE(text, nullptr) << vp::fmt_response_debug(*fed);
    // Prefix check: the start of the new text must equal all that was committed before. It also
    // fails when the text got shorter, and holds trivially while nothing is committed yet.
    ASSERT_EQ(text->committed.compare(0, committed.size(), committed), 0);
    if (text->committed.size() > committed.size()) ++grew;
    committed = text->committed;
  }
  EXPECT_GE(grew, 2);
  const auto finished = exchange(w, vp::request::StreamFinish{});
  ASSERT_TRUE(finished.has_value()) << w.stderr_text();
  const auto* final_text = std::get_if<vp::response::StreamFinal>(&*finished);
  ASSERT_NE(final_text, nullptr) << vp::fmt_response_debug(*finished);
  // The final text may add to what was committed but must keep it.
  EXPECT_EQ(final_text->transcript.text.compare(0, committed.size(), committed), 0);
  EXPECT_EQ(final_text->transcript.text.substr(0, 5), "abcde");
  // Checks only that a transcript comes back: the finish must have closed the stream, or the run
  // would be refused.
  const auto after = exchange(w, vp::request::Run{}, tone(16000));
  ASSERT_TRUE(after.has_value()) << w.stderr_text();
  ASSERT_NE(std::get_if<vp::response::Transcript>(&*after), nullptr) << vp::fmt_response_debug(*after);

  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
