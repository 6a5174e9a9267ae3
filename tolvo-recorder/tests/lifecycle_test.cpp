// The recorder handle over the fake backend: open, start, stop and close,
// their refusals, and the bounds of their waits.
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "tolvo_recorder/recorder.hpp"

namespace {

using namespace tolvo_recorder;
using namespace std::chrono_literals;

// The values are positional. Tests that need a shorter bound copy the result and change one field;
// the 300ms entry matches the 0.3 s in the stalled-sink test's message.
RecorderTimings short_timings() {
  return RecorderTimings{2s, 2s, 1s, 10s, 5s, 10s, 200ms, 300ms, 10ms};
}

// The recorder takes ownership of the sink, so whatever a test wants to watch or switch lives in
// the shared State. `inside` is a plain function object and must be set before the recording
// starts.
struct Sink : RecordingSink {
  struct State {
    std::atomic<int> calls{0};
    std::atomic<std::uint64_t> valid{0};
    std::atomic<bool> block{false};
    std::function<void()> inside;
  };
  explicit Sink(std::shared_ptr<State> s) : state(std::move(s)) {}
  void on_chunk(const ChunkView& c) override {
    // Added before `calls` goes up, so a test that has seen three calls also sees the frames of
    // those three chunks.
    state->valid += c.valid_frames;
    // `inside` runs on the first chunk only, on the thread that delivers it. The count rises
    // before the blocking loop, so calls >= 1 proves that the sink has been entered.
    if (++state->calls == 1 && state->inside) state->inside();
    while (state->block) std::this_thread::sleep_for(1ms);
  }
  std::shared_ptr<State> state;
};

// Opens a recorder on a fake backend with 256-frame chunks. The pusher thread captures `this`, so
// a fixture has to stay where it was built while pushing.
struct Fixture {
  std::shared_ptr<fake::Backend> backend;
  std::shared_ptr<platform::clock::TestClock> clock = std::make_shared<platform::clock::TestClock>();
  // The error handler holds its own reference to this counter, so a late call doesn't depend on
  // the fixture still existing.
  std::shared_ptr<std::atomic<int>> handled = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<Recorder> recorder;
  std::atomic<bool> pushing{false};
  std::thread pusher;

  explicit Fixture(fake::Options o = {}, RecorderTimings t = short_timings())
      : backend(std::make_shared<fake::Backend>(std::move(o))) {
    RecorderConfig config;
    config.frames_per_chunk = 256;
    auto r = recorder_open(backend, config, [h = handled](RecorderError) { ++*h; }, t, clock);
    EXPECT_TRUE(r.has_value());
    if (r) recorder = std::move(*r);
  }
  // The body runs before the members are destroyed, so the pusher is joined while the backend it
  // uses still exists. Destroying a joinable thread would terminate the program.
  ~Fixture() { stop_pushing(); }
  // Plays a live microphone: 10 ms packets until told to stop.
  void start_pushing() {
    pushing = true;
    pusher = std::thread([this] {
      while (pushing) {
        // 160 samples are 10 ms at 16000 Hz, but they are sent about every millisecond, faster
        // than real time. A 256-frame chunk fills on the second packet (320 frames).
        backend->stream->push(std::vector<float>(160, 0.25f));
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void stop_pushing() {
    pushing = false;
    // The joinable check lets a test stop the pusher itself and the destructor call this again.
    if (pusher.joinable()) pusher.join();
  }
};

TEST(Recorder, RecordsAndStopsWithTheSinkBack) {
  platform::log::CaptureSink logs;
  Fixture f;
  ASSERT_TRUE(f.recorder);
  EXPECT_EQ(f.recorder->frames_per_chunk(), 256u);
  EXPECT_EQ(f.recorder->device(), f.backend->options.info);
  EXPECT_TRUE(logs.contains("opened Fake Mic (WASAPI) in "));
  EXPECT_TRUE(logs.contains("at 16000 Hz, 1 ch; delivering 16000 Hz, 1 ch, 256-frame chunks"));
  // Packets already arrive while the recorder is idle, so the starts below happen on a running
  // stream.
  f.start_pushing();
  auto state = std::make_shared<Sink::State>();
  ASSERT_TRUE(recorder_start(*f.recorder, std::make_unique<Sink>(state)));

  // A refused start hands the new sink back inside the error, so the caller doesn't lose it, and
  // the running recording goes on delivering to the first sink.
  auto again = recorder_start(*f.recorder, std::make_unique<Sink>(std::make_shared<Sink::State>()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error.kind(), ErrorKind::AlreadyRecording);
  EXPECT_NE(again.error().sink, nullptr);

  ASSERT_TRUE(fake::eventually([&] { return state->calls.load() >= 3; }));
  auto stopped = recorder_stop(*f.recorder);
  ASSERT_TRUE(stopped) << recorder_error_display(stopped.error());
  EXPECT_TRUE(std::holds_alternative<RecordingEnd::Stopped>(stopped->stats.end.value));
  EXPECT_NE(stopped->sink, nullptr);
  // At least three chunks were seen before the stop, each with 256 valid frames, so 768 is the
  // lower bound.
  EXPECT_GE(state->valid.load(), 3u * 256u);

  auto idle = recorder_stop(*f.recorder);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error().kind(), ErrorKind::NotRecording);

  // A second recording on the same handle.
  ASSERT_TRUE(recorder_start(*f.recorder, std::make_unique<Sink>(std::make_shared<Sink::State>())));
  EXPECT_TRUE(recorder_stop(*f.recorder));
  f.stop_pushing();

  EXPECT_TRUE(recorder_close(*f.recorder));
  EXPECT_TRUE(f.backend->stream->released.load());
  EXPECT_EQ(logs.matching("recorder closed", std::string(kEngineTarget)).size(), 1u);
  // Closing twice succeeds, but the second call adds no log line: the count of "recorder closed"
  // stays at one.
  EXPECT_TRUE(recorder_close(*f.recorder));
  EXPECT_EQ(logs.matching("recorder closed", std::string(kEngineTarget)).size(), 1u);

  auto late = recorder_start(*f.recorder, std::make_unique<Sink>(std::make_shared<Sink::State>()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error.kind(), ErrorKind::Processing);
  EXPECT_EQ(*late.error().error.detail(), "the delivery thread exited");
  EXPECT_NE(late.error().sink, nullptr);
  EXPECT_EQ(f.handled->load(), 0) << "a failure recorded after close reaches no handler";
}

TEST(Recorder, OpenFailuresAreReturned) {
  platform::log::CaptureSink logs;
  fake::Options o;
  o.open_error = CaptureBackendError{BackendErrorKind::Unavailable, "No input device with ID x"};
  auto backend = std::make_shared<fake::Backend>(o);
  // The handler is an empty function: a failed open is reported through the return value alone.
  auto r = recorder_open(backend, {}, {}, short_timings());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::DeviceUnavailable);
  EXPECT_TRUE(logs.contains("open failed: "));

  RecorderConfig bad;
  bad.sample_rate = 999;
  // The backend would still answer with `open_error`, yet the result is UnsupportedFormat, so the
  // bad rate is refused ahead of the device's failure.
  auto invalid = recorder_open(backend, bad, {}, short_timings());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ErrorKind::UnsupportedFormat);
}

TEST(Recorder, OpenTimesOutAndTheLateStreamIsReleased) {
  platform::log::CaptureSink logs;
  auto backend = std::make_shared<fake::Backend>();
  // The gate is shut before the open, so the opening thread can't finish within the 100 ms and the
  // timeout is certain. It is released only after the caller has its error.
  backend->hold_open();
  RecorderTimings t = short_timings();
  t.open_timeout = 100ms;
  auto r = recorder_open(backend, {}, {}, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::OpenTimedOut);
  EXPECT_EQ(*r.error().detail(), "no result within 0.1 s");
  EXPECT_TRUE(logs.contains("the opening thread is detached and will release the stream"));
  backend->release_open();
  // The release happens on the detached thread, so the test has to wait for this message. Once it
  // is logged, the earlier message and the `released` flag must already be there, which the next
  // two checks rely on.
  ASSERT_TRUE(fake::eventually([&] { return logs.contains("released the late-opened stream"); }));
  EXPECT_TRUE(logs.contains("the platform finished opening a stream after open timed out; releasing it"));
  EXPECT_TRUE(backend->stream->released.load());
}

TEST(Recorder, FailureDuringARecordingEndsItAndAnswersTheNextStart) {
  Fixture f;
  f.start_pushing();
  ASSERT_TRUE(recorder_start(*f.recorder, std::make_unique<Sink>(std::make_shared<Sink::State>())));
  f.backend->stream->report({BackendErrorKind::Invalidated, "device invalidated"});
  // The report is handled on another thread, so the handler's count is the signal that the failure
  // has been recorded; stopping earlier could race with it.
  ASSERT_TRUE(fake::eventually([&] { return f.handled->load() == 1; }));
  // Stop succeeds even though the recording failed: the failure is carried in the stats' end
  // value, and the sink comes back for reuse.
  auto stopped = recorder_stop(*f.recorder);
  ASSERT_TRUE(stopped);
  const auto* failed = std::get_if<RecordingEnd::Failed>(&stopped->stats.end.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind(), ErrorKind::StreamInvalidated);
  // The failure belongs to the handle and not to the one recording, so a new start gets the same
  // error. The handler isn't called again for it: the count stays at 1.
  auto next = recorder_start(*f.recorder, std::move(stopped->sink));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().error.kind(), ErrorKind::StreamInvalidated);
  EXPECT_TRUE(f.backend->stream->released.load());
  EXPECT_EQ(f.handled->load(), 1);
}

TEST(Recorder, StopFromInsideTheSinkIsRefusedAndTheRecordingContinues) {
  platform::log::CaptureSink logs;
  Fixture f;
  f.start_pushing();
  auto state = std::make_shared<Sink::State>();
  std::optional<ErrorKind> inner;
  // Runs on the delivering thread. `inner` is written during the first chunk and read after three
  // calls, and the atomic count orders the two. Calling error() relies on the stop being refused.
  state->inside = [&] { inner = recorder_stop(*f.recorder).error().kind(); };
  ASSERT_TRUE(recorder_start(*f.recorder, std::make_unique<Sink>(state)));
  ASSERT_TRUE(fake::eventually([&] { return state->calls.load() >= 3; }));
  EXPECT_EQ(inner, ErrorKind::StopFromSink);
  EXPECT_TRUE(logs.contains("stop called from inside the sink; the recording continues"));
  // The refused stop changed nothing, so an ordinary stop from the test thread still succeeds.
  EXPECT_TRUE(recorder_stop(*f.recorder));
}

TEST(Recorder, SinkBlockedAtStopGivesSinkStalled) {
  Fixture f;
  f.start_pushing();
  auto state = std::make_shared<Sink::State>();
  // Set before the start, so the very first chunk gets stuck in the sink.
  state->block = true;
  ASSERT_TRUE(recorder_start(*f.recorder, std::make_unique<Sink>(state)));
  ASSERT_TRUE(fake::eventually([&] { return state->calls.load() >= 1; }));
  auto stopped = recorder_stop(*f.recorder);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::SinkStalled);
  EXPECT_EQ(*stopped.error().detail(), "stop did not complete within 0.3 s");
  // The stall outlasts the failed stop: a new start is refused with the same kind, because the old
  // sink still hasn't returned.
  auto next = recorder_start(*f.recorder, std::make_unique<Sink>(std::make_shared<Sink::State>()));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().error.kind(), ErrorKind::SinkStalled);
  // Lets on_chunk return before the fixture is destroyed; otherwise the delivering thread would
  // stay in the loop.
  state->block = false;
}

}  // namespace

namespace {

TEST(Recorder, CloseGivesUpOnAStreamThatIsNotReleased) {
  platform::log::CaptureSink logs;
  RecorderTimings t = short_timings();
  t.release_bound = 100ms;
  // The first round closes by hand, the second leaves it to the recorder's destructor; both run
  // into the 100 ms release bound.
  for (bool explicit_close : {true, false}) {
    SCOPED_TRACE(explicit_close);
    // Both rounds share one log capture, so messages from the first would spoil the counts of the
    // second.
    logs.clear();
    auto f = std::make_unique<Fixture>(fake::Options{}, t);
    // Keeps the stream state alive past f.reset(), since it is still needed to unblock the release
    // and watch it finish.
    auto stream = f->backend->stream;
    stream->block_release = true;
    if (explicit_close) {
      auto closed = recorder_close(*f->recorder);
      ASSERT_FALSE(closed);
      EXPECT_EQ(closed.error().kind(), ErrorKind::CloseTimedOut);
      EXPECT_EQ(*closed.error().detail(), "the platform did not release the stream within 0.1 s");
      EXPECT_TRUE(logs.contains("the device thread is detached and the stream may stay open"));
      EXPECT_FALSE(logs.contains("recorder closed"));
    }
    f.reset();
    // A close that already failed by hand is not tried or reported again on drop, so the message
    // is expected once in the second round and not at all in the first.
    EXPECT_EQ(logs.matching("closing the recorder on drop failed: ", "tolvo_recorder").size(),
              explicit_close ? 0u : 1u);
    // Lets the detached thread finish within this round, while the log capture still exists.
    stream->block_release = false;
    EXPECT_TRUE(fake::eventually([&] { return stream->released.load(); }));
  }
}

}  // namespace
