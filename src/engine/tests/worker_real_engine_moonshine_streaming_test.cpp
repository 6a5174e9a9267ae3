// The worker role of the executable over the real engine with a streaming
// Moonshine model: the scripted file loads with streaming in its
// capabilities, runs offline to its text, and streams with committed text
// that grows over the feeds and a final transcript; a run after a stream,
// a stream aborted midway, and a stream longer than the model's frames.
#include "engine/protocol/json.hpp"
#include "kit/engine/gguf_builder.hpp"
#include "kit/moonshine_scripted/moonshine_scripted.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <variant>

namespace vocarin::worker {
namespace {

namespace vp = vocarin::protocol;

using testkit::exchange;

// Drives a worker process through offline runs and live streams on scripted models, with this tone
// as the audio. A stream goes StreamBegin, a number of StreamFeed requests, then StreamFinish or
// StreamAbort, and each request waits for its answer before the next is sent. The first test
// spells these steps out; the later ones use the helpers load, feed, finish_text and run_text. The
// central rule is that committed text may grow but not change, and that the final transcript
// starts with it.
std::vector<float> tone(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

// Uses one worker for two models in turn: the first for the offline run, the second for the
// stream. The second Load is sent to the same process without a restart, so it also covers
// replacing a loaded model.
TEST(WorkerRealEngineMoonshineStreaming, LoadsRunsAndStreams) {
  testkit::TempFolder folder;
  const auto hello = testkit::moonshine_streaming_scripted_gguf(testkit::MoonshineScript::kHelloWorld)
                         .write(folder.file("hello.gguf"));
  const auto chain = testkit::moonshine_streaming_scripted_gguf(testkit::MoonshineScript::kEndlessChain)
                         .write(folder.file("chain.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());

  const auto loaded = exchange(w, vp::request::Load{hello, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(loaded.has_value()) << w.stderr_text();
  const auto* info = std::get_if<vp::response::Loaded>(&*loaded);
  ASSERT_NE(info, nullptr) << vp::fmt_response_debug(*loaded) << "\n" << w.stderr_text();
  EXPECT_EQ(info->info.arch, "moonshine_streaming");
  EXPECT_EQ(info->info.variant, "moonshine-streaming");
  EXPECT_TRUE(info->info.capabilities.supports_streaming);
  // 256 frames of 20 ms make 5120 ms.
  EXPECT_EQ(info->info.capabilities.max_audio_ms, 256 * 20);
  const std::vector<float> audio = tone(8000);
  const auto ran = exchange(w, vp::request::Run{}, audio);
  ASSERT_TRUE(ran.has_value()) << w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  ASSERT_NE(transcript, nullptr) << vp::fmt_response_debug(*ran) << "\n" << w.stderr_text();
  EXPECT_EQ(transcript->transcript.text, "Hello world");

  // Switches to the endless script, since the stream below needs text that is committed in more
  // than one step.
  const auto again = exchange(w, vp::request::Load{chain, vp::Backend::Cpu, std::nullopt});
  ASSERT_TRUE(again.has_value() && std::holds_alternative<vp::response::Loaded>(*again)) << w.stderr_text();
  const auto begun = exchange(w, vp::request::StreamBegin{});
  ASSERT_TRUE(begun.has_value() && std::holds_alternative<vp::response::StreamOk>(*begun))
      << (begun ? vp::fmt_response_debug(*begun) : "") << w.stderr_text();
  // 90 stretches of 320 samples are 28800 samples, or 1.8 s at 16000 per second, well under the
  // model's limit. They divide into exactly 18 feeds of 1600, so subspan stays inside the buffer;
  // another length that is not a multiple of 1600 would need a shorter last slice, as feed takes.
  const std::vector<float> speech = tone(320 * 90);
  std::string committed;
  int grew = 0;
  for (size_t at = 0; at < speech.size(); at += 1600) {
    const auto fed = exchange(w, vp::request::StreamFeed{}, std::span<const float>(speech).subspan(at, 1600));
    ASSERT_TRUE(fed.has_value()) << w.stderr_text();
    const auto* text = std::get_if<vp::response::StreamText>(&*fed);
    ASSERT_NE(text, nullptr) << vp::fmt_response_debug(*fed);
    // The earlier committed text must be a prefix of the new one. Should the new text be shorter,
    // compare returns non-zero and the test stops. On the first feed the earlier text is empty and
    // the check passes.
    ASSERT_EQ(text->committed.compare(0, committed.size(), committed), 0);
    if (text->committed.size() > committed.size()) ++grew;
    committed = text->committed;
  }
  // At least two feeds must add text, which shows that it arrives during the stream and not in one
  // piece.
  EXPECT_GE(grew, 2);
  const auto finished = exchange(w, vp::request::StreamFinish{});
  ASSERT_TRUE(finished.has_value()) << w.stderr_text();
  const auto* final_text = std::get_if<vp::response::StreamFinal>(&*finished);
  ASSERT_NE(final_text, nullptr) << vp::fmt_response_debug(*finished);
  EXPECT_EQ(final_text->transcript.text.compare(0, committed.size(), committed), 0);
  EXPECT_GT(final_text->transcript.text.size(), committed.size() / 2);

  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

// Loads `path` into a fresh worker.
void load(testkit::WorkerProcess& w, const std::filesystem::path& path) {
  const auto loaded = exchange(w, vp::request::Load{path, vp::Backend::Cpu, std::nullopt});
  // ASSERT_TRUE needs a function that returns void. A failure here leaves load, not the test that
  // called it.
  ASSERT_TRUE(loaded.has_value() && std::holds_alternative<vp::response::Loaded>(*loaded))
      << (loaded ? vp::fmt_response_debug(*loaded) : "") << w.stderr_text();
}

// Feeds `audio` in slices of 1600 samples; the last committed text.
std::string feed(testkit::WorkerProcess& w, std::span<const float> audio) {
  std::string committed;
  for (size_t at = 0; at < audio.size(); at += 1600) {
    // The last slice takes what is left: 4000 samples would go out as 1600, 1600 and 800.
    const auto slice = audio.subspan(at, std::min<size_t>(1600, audio.size() - at));
    const auto fed = exchange(w, vp::request::StreamFeed{}, slice);
    EXPECT_TRUE(fed.has_value()) << w.stderr_text();
    // The ASSERT macros cannot be used in a function that returns a value, so a failure is
    // recorded with EXPECT and the loop is left by hand with the text so far.
    if (!fed) return committed;
    const auto* text = std::get_if<vp::response::StreamText>(&*fed);
    EXPECT_NE(text, nullptr) << vp::fmt_response_debug(*fed);
    if (text == nullptr) return committed;
    // Replaced, not appended, because an answer carries the whole committed text from the start of
    // the stream.
    committed = text->committed;
  }
  return committed;
}

// False for a missing answer as well as for another alternative. StreamBegin and StreamAbort are
// both answered with StreamOk.
bool stream_ok(const std::optional<vp::Response>& r) {
  return r.has_value() && std::holds_alternative<vp::response::StreamOk>(*r);
}

// The final transcript's text of StreamFinish, or what came instead.
std::string finish_text(testkit::WorkerProcess& w) {
  const auto finished = exchange(w, vp::request::StreamFinish{});
  if (!finished) return "(no answer) " + w.stderr_text();
  const auto* final_text = std::get_if<vp::response::StreamFinal>(&*finished);
  // A wrong answer is returned as its debug text, so the caller's comparison fails and prints what
  // came.
  return final_text != nullptr ? final_text->transcript.text : vp::fmt_response_debug(*finished);
}

// The offline counterpart of finish_text, with the same way of turning a missing or wrong answer
// into text that will not match.
std::string run_text(testkit::WorkerProcess& w, std::span<const float> audio) {
  const auto ran = exchange(w, vp::request::Run{}, audio);
  if (!ran) return "(no answer) " + w.stderr_text();
  const auto* transcript = std::get_if<vp::response::Transcript>(&*ran);
  return transcript != nullptr ? transcript->transcript.text : vp::fmt_response_debug(*ran);
}

// Streams and then runs offline on the same loaded model with the same audio. Both must give the
// full text, so state left by the finished stream must not reach the run.
TEST(WorkerRealEngineMoonshineStreaming, RunAfterAFinishedStream) {
  testkit::TempFolder folder;
  const auto hello = testkit::moonshine_streaming_scripted_gguf(testkit::MoonshineScript::kHelloWorld)
                         .write(folder.file("hello.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());
  load(w, hello);
  ASSERT_TRUE(stream_ok(exchange(w, vp::request::StreamBegin{}))) << w.stderr_text();
  const std::vector<float> audio = tone(8000);
  feed(w, audio);
  EXPECT_EQ(finish_text(w), "Hello world");
  EXPECT_EQ(run_text(w, audio), "Hello world");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

// Aborts after part of the audio, then takes the same worker through a full stream and an offline
// run without loading the model again.
TEST(WorkerRealEngineMoonshineStreaming, AbortMidStreamThenStreamAndRunAgain) {
  testkit::TempFolder folder;
  const auto hello = testkit::moonshine_streaming_scripted_gguf(testkit::MoonshineScript::kHelloWorld)
                         .write(folder.file("hello.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());
  load(w, hello);
  const std::vector<float> audio = tone(8000);
  ASSERT_TRUE(stream_ok(exchange(w, vp::request::StreamBegin{}))) << w.stderr_text();
  // 3200 samples make two feeds, so the abort meets a stream that has already taken audio.
  feed(w, std::span<const float>(audio).first(3200));
  EXPECT_TRUE(stream_ok(exchange(w, vp::request::StreamAbort{}))) << w.stderr_text();
  // The aborted stream left nothing behind: a new one runs to its text.
  ASSERT_TRUE(stream_ok(exchange(w, vp::request::StreamBegin{}))) << w.stderr_text();
  feed(w, audio);
  EXPECT_EQ(finish_text(w), "Hello world");
  EXPECT_EQ(run_text(w, audio), "Hello world");
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

// Feeds more audio than the model has frames for. The feeds must still be answered with text and
// the finish with a transcript that keeps what was committed.
TEST(WorkerRealEngineMoonshineStreaming, StreamPastTheFrameLimitFinishesWithTheCommittedText) {
  testkit::TempFolder folder;
  const auto chain = testkit::moonshine_streaming_scripted_gguf(testkit::MoonshineScript::kEndlessChain)
                         .write(folder.file("chain.gguf"));
  testkit::WorkerProcess w(testkit::real_worker_options());
  load(w, chain);
  ASSERT_TRUE(stream_ok(exchange(w, vp::request::StreamBegin{}))) << w.stderr_text();
  // 7 s against the model's 256 frames of 20 ms (5.12 s).
  const std::vector<float> speech = tone(16000 * 7);
  // 112000 samples go out in 70 feeds of 100 ms, and the limit of 5.12 s is passed during the
  // 52nd.
  const std::string committed = feed(w, speech);
  // Without this the prefix check below would prove nothing, as an empty string is a prefix of any
  // text.
  EXPECT_FALSE(committed.empty());
  const std::string final_text = finish_text(w);
  // A missing or wrong answer fails here too, since finish_text then returns a message in place of
  // the transcript.
  EXPECT_EQ(final_text.compare(0, committed.size(), committed), 0) << final_text << "\n" << w.stderr_text();
  w.close_stdin();
  EXPECT_EQ(w.wait(), 0) << w.stderr_text();
}

}  // namespace
}  // namespace vocarin::worker
