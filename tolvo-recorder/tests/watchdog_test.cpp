// The watchdog on the fake backend and the test clock. The tick is long, so
// passes run only when the test sends a command; time passes only when the
// test advances the clock.
#include <gtest/gtest.h>

#include <regex>

#include "capture/watchdog/watchdog.hpp"
#include "fake_backend.hpp"
#include "platform/thread/thread.hpp"

namespace {

using namespace tolvo_recorder;
using namespace std::chrono_literals;
namespace ch = platform::channel;

// Only the tick differs from the application's timings, so the bounds in the expected texts below,
// 10.0 s and 5.0 s, are the ones the program itself uses.
RecorderTimings test_timings() {
  RecorderTimings t = RecorderTimings::application();
  t.watchdog_tick = 1h;
  return t;
}

// Runs the real watchdog_loop on its own thread. The constructor builds the pipeline, hands its
// stream and the command receiver to the loop and waits for the first tick. A test then moves the
// clock, sends commands and reads the outcome from the shared state, and the destructor ends the
// loop.
struct Harness {
  std::shared_ptr<platform::clock::TestClock> clock = std::make_shared<platform::clock::TestClock>();
  fake::Backend backend;
  ch::Sender<DeviceCommand> tx;
  std::shared_ptr<RecorderShared> shared;
  RecorderTimings timings = test_timings();
  std::optional<CapturePipeline> pipeline;
  std::thread thread;
  // Outlives the harness: the handler's thread is detached.
  struct Handled {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::vector<std::string> threads;
    std::optional<RecorderError> error;
  };
  std::shared_ptr<Handled> handled = std::make_shared<Handled>();

  explicit Harness(fake::Options options = {}) : backend(std::move(options)) {
    // One channel serves the whole harness: the test, the shared state and the pipeline are given
    // its sending end, and the loop owns the receiver.
    auto [t, r] = ch::unbounded<DeviceCommand>();
    tx = t;
    shared = std::make_shared<RecorderShared>(clock, t);
    RecorderConfig config;
    auto p = build_capture_pipeline(backend, config, shared, tx, timings);
    EXPECT_TRUE(p.has_value());
    pipeline = std::move(*p);
    // Captures the shared pointer rather than the harness, so a late call still has somewhere to
    // write. The count goes up last: once a test sees 1, the thread name and the error are already
    // stored.
    FailureHandler handler = [handled = handled](RecorderError e) {
      std::lock_guard lock(handled->mutex);
      handled->threads.push_back(platform::thread::current_name());
      handled->error = std::move(e);
      ++handled->count;
    };
    // The backend goes in by reference, so it has to outlive the thread. The join in the
    // destructor's body ensures that, because members are destroyed only after it.
    thread = std::thread(watchdog_loop, std::ref(backend), std::move(pipeline->stream), std::move(r), shared,
                         timings, std::move(handler));
    // The loop takes its start instant on its own thread; no time passes before.
    EXPECT_TRUE(fake::eventually([&] {
      std::lock_guard lock(shared->tick_mutex);
      return shared->last_tick.has_value();
    }));
  }
  ~Harness() {
    (void)tx.send(DeviceCommand{DeviceCommand::Release{}});
    // Without the Release sent just before, the loop would sit in its one-hour tick and this join
    // would hang.
    thread.join();
  }
  fake::StreamState& stream() { return *backend.stream; }
  // Runs one pass and waits for it to end.
  void pass() {
    // Read before the command goes out, so that a quick pass is not missed. The command serves
    // only to wake the loop. The wait also accepts a released stream, since a failed watchdog may
    // make no further health check.
    const int before = stream().health_calls.load();
    (void)tx.send(DeviceCommand{DeviceCommand::SetActive{true}});
    ASSERT_TRUE(fake::eventually([&] { return stream().health_calls.load() > before || stream().released.load(); }));
  }
  // Lets time pass in steps below every bound, one pass after each; the
  // delivery thread makes progress unless told otherwise.
  void elapse(Duration total, bool progress = true, bool audio = false) {
    // Whole seconds give one pass each, so 9s means nine passes. Without progress the delivery
    // thread looks blocked, and with audio one sample arrives before each pass.
    for (Duration done{}; done < total; done += 1s) {
      clock->advance(1s);
      if (progress) shared->delivery_progress.fetch_add(1);
      if (audio) stream().push({0.1f});
      pass();
    }
  }
  // For the watchdog a recording is just this start time in the shared state, so no recorder
  // object is needed.
  void start_recording() {
    std::lock_guard lock(shared->recording_mutex);
    shared->recording_started_at = shared->now();
  }
  // Null until a failure has been recorded. The first one stays, as a later test shows.
  const RecorderError* failure() { return shared->failure.get(); }
};

TEST(Watchdog, NoAudioOnceTheFirstAudioBoundHasPassed) {
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording);
    Harness h;
    if (recording) h.start_recording();
    // No audio is ever pushed here. Nine steps stay below the 10 s bound and the tenth reaches it,
    // with or without a recording.
    h.elapse(9s);
    EXPECT_EQ(h.failure(), nullptr);
    h.elapse(1s);
    ASSERT_NE(h.failure(), nullptr);
    EXPECT_EQ(h.failure()->kind(), ErrorKind::NoAudio);
    // The test clock runs on real time too, so a loaded machine can add a
    // tenth of a second to the measured time; the bound is exact.
    EXPECT_TRUE(std::regex_match(*h.failure()->detail(),
                                 std::regex(R"(no audio 10\.[0-9] s after the stream started \(bound 10\.0 s\))")))
        << *h.failure()->detail();
    // A failure must also give the device back, not merely be recorded.
    EXPECT_TRUE(fake::eventually([&] { return h.stream().released.load(); }));
  }
}

TEST(Watchdog, IdleSilenceIsLoggedOnceAndItsEndToo) {
  platform::log::CaptureSink logs;
  Harness h;
  h.stream().push({0.1f});
  h.pass();
  // The fifth step reaches the 5 s mark and writes the line. The sixth and seventh must not write
  // it again, hence the count of exactly one.
  h.elapse(7s);
  EXPECT_EQ(h.failure(), nullptr);
  EXPECT_EQ(logs.matching("no audio callbacks for 5.0 s while idle", std::string(kWatchdogTarget)).size(), 1u);
  h.stream().push({0.1f});
  h.pass();
  EXPECT_TRUE(logs.contains("audio callbacks resumed after 7.0 s"));
}

TEST(Watchdog, SilenceDuringARecordingStallsFromTheLaterOfStartAndLastCallback) {
  Harness h;
  h.stream().push({0.1f});
  h.pass();
  // The callback comes at 0 s and the recording starts at 3 s. Four seconds later the callback is
  // 7 s old, past the bound, but the recording is only 4 s old, so nothing fails. The next step
  // makes it 5 s and the watchdog reports a stall.
  h.elapse(3s);
  h.start_recording();
  h.elapse(4s);
  EXPECT_EQ(h.failure(), nullptr);
  h.elapse(1s);
  ASSERT_NE(h.failure(), nullptr);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::Stalled);
  EXPECT_EQ(*h.failure()->detail(), "no audio callback for 5.0 s during a recording, after 1 callbacks (bound 5.0 s)");
}

TEST(Watchdog, SleepWhileIdleIsLoggedAndCountsTowardsNoBound) {
  platform::log::CaptureSink logs;
  Harness h;
  h.stream().push({0.1f});
  h.pass();
  // A single jump between two passes is how a system sleep looks to the watchdog. The one-second
  // steps of elapse are too small to be taken for one.
  h.clock->advance(30s);
  h.pass();
  EXPECT_EQ(logs.matching("the process was suspended for 30.0 s while idle (system sleep?)",
                          std::string(kWatchdogTarget)).size(), 1u);
  // On the clock, the last callback and the last progress are now 34 s old, beyond both bounds. No
  // failure and no silence line may follow, since only the 4 s after waking count.
  h.elapse(4s, false);
  EXPECT_EQ(h.failure(), nullptr);
  EXPECT_FALSE(logs.contains("no audio callbacks for"));
}

TEST(Watchdog, SleepDuringARecordingStallsWhoeverSeesItFirst) {
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop);
    Harness h;
    h.stream().push({0.1f});
    // Started before the pass, so the last tick before the jump already falls inside the
    // recording.
    h.start_recording();
    h.pass();
    h.clock->advance(30s);
    // The gap can be found by a direct call on another thread or by the loop's own pass, and both
    // must record the same failure.
    if (by_stop)
      check_suspend_gap(*h.shared, h.timings);
    else
      h.pass();
    ASSERT_NE(h.failure(), nullptr);
    EXPECT_EQ(h.failure()->kind(), ErrorKind::Stalled);
    EXPECT_TRUE(h.failure()->detail()->starts_with("the process was suspended for 30.0 s during a recording"));
    EXPECT_TRUE(h.failure()->detail()->ends_with("so the audio has a gap (bound 5.0 s)"));
  }
}

TEST(Watchdog, RecordingStartedAfterTheLastPassBeforeASleepIsNotFailed) {
  Harness h;
  h.stream().push({0.1f});
  h.pass();
  // The reverse order of the test before: the last tick is now older than the recording. A gap
  // measured from that tick must not fail it, neither in the direct check nor in the next pass.
  h.start_recording();
  h.clock->advance(30s);
  check_suspend_gap(*h.shared, h.timings);
  h.pass();
  EXPECT_EQ(h.failure(), nullptr);
}

TEST(Watchdog, BlockedSinkStallsAlsoBetweenRecordings) {
  Harness h;
  // Audio arrives at each step, which rules out a no-audio failure, and only the progress counter
  // stands still. No recording was started, yet the 10 s bound applies.
  h.elapse(9s, false, true);
  EXPECT_EQ(h.failure(), nullptr);
  h.elapse(1s, false, true);
  ASSERT_NE(h.failure(), nullptr);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::SinkStalled);
  EXPECT_TRUE(std::regex_match(*h.failure()->detail(),
                               std::regex(R"(the delivery thread made no progress for 10\.[0-9] s \(bound 10\.0 s\))")))
      << *h.failure()->detail();
}

TEST(Watchdog, OnlyTheFirstConditionOfAPassIsRecorded) {
  Harness h;
  h.stream().health = CaptureBackendError{BackendErrorKind::Invalidated, "gone"};
  h.elapse(10s, false);  // no audio, no progress, and an unhealthy stream
  // The health check already failed the first pass.
  ASSERT_NE(h.failure(), nullptr);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::StreamInvalidated);

  // With a healthy stream, the no-audio and no-progress bounds are both reached in the tenth pass.
  // NoAudio is recorded, so that check comes first.
  Harness quiet;
  quiet.elapse(10s, false);
  ASSERT_NE(quiet.failure(), nullptr);
  EXPECT_EQ(quiet.failure()->kind(), ErrorKind::NoAudio);
}

TEST(Watchdog, StreamErrorFailsOnceAndLaterOnesAreDiscarded) {
  Harness h;
  // The test asks for no pass here: the reported error itself has to wake the loop.
  h.stream().report({BackendErrorKind::Invalidated, "device invalidated"});
  ASSERT_TRUE(fake::eventually([&] { return h.stream().released.load(); }));
  ASSERT_NE(h.failure(), nullptr);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::StreamInvalidated);
  EXPECT_EQ(*h.failure()->detail(), "device invalidated");
  (void)h.tx.send(DeviceCommand{DeviceCommand::StreamError{{BackendErrorKind::Busy, "later"}}});
  // The second late error skips the channel and goes straight to the shared state. Neither may
  // replace the first failure or call the handler again.
  set_failure(*h.shared, RecorderError(ErrorKind::NoAudio));
  ASSERT_TRUE(fake::eventually([&] { return h.handled->count.load() == 1; }));
  // A wrong second call would come from a detached thread that cannot be joined, so this pause
  // gives it time to show up in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::StreamInvalidated);
  std::lock_guard lock(h.handled->mutex);
  EXPECT_EQ(h.handled->count.load(), 1);
  EXPECT_EQ(h.handled->threads, std::vector<std::string>{"tolvo-recorder-notify"});
  EXPECT_EQ(h.handled->error->kind(), ErrorKind::StreamInvalidated);
}

TEST(Watchdog, FaultInsideAPassBecomesProcessing) {
  platform::log::CaptureSink logs;
  Harness h;
  // An exception that left the loop's thread would terminate the process. It has to become a
  // Processing failure instead, with its text kept, the stream released and one log line written.
  h.stream().throw_in_health = true;
  (void)h.tx.send(DeviceCommand{DeviceCommand::SetActive{true}});
  ASSERT_TRUE(fake::eventually([&] { return h.handled->count.load() == 1; }));
  ASSERT_NE(h.failure(), nullptr);
  EXPECT_EQ(h.failure()->kind(), ErrorKind::Processing);
  EXPECT_EQ(*h.failure()->detail(), "the device thread panicked: health exploded");
  EXPECT_TRUE(h.stream().released.load());
  EXPECT_EQ(logs.matching("recorder failed: ", std::string(kEngineTarget)).size(), 1u);
}

TEST(Watchdog, StreamErrorsMapToRecorderKinds) {
  // Consent changes the result for Unavailable: DeviceLost becomes PermissionDenied when the
  // microphone is denied. Busy stays Backend even then, and AccessDenied means PermissionDenied
  // even with consent.
  struct Case {
    BackendErrorKind from;
    MicConsent consent;
    ErrorKind to;
  };
  const Case cases[] = {
      {BackendErrorKind::Invalidated, MicConsent::Allowed, ErrorKind::StreamInvalidated},
      {BackendErrorKind::Rerouted, MicConsent::Allowed, ErrorKind::StreamInvalidated},
      {BackendErrorKind::AccessDenied, MicConsent::Allowed, ErrorKind::PermissionDenied},
      {BackendErrorKind::Unavailable, MicConsent::Allowed, ErrorKind::DeviceLost},
      {BackendErrorKind::Unavailable, MicConsent::Denied, ErrorKind::PermissionDenied},
      {BackendErrorKind::Busy, MicConsent::Denied, ErrorKind::Backend},
  };
  for (const Case& c : cases) {
    fake::Options o;
    o.consent = c.consent;
    fake::Backend backend(o);
    RecorderShared shared(std::make_shared<platform::clock::BootClock>());
    RecorderError e = recorder_error_from_stream(backend, shared, {c.from, "msg"});
    EXPECT_EQ(e.kind(), c.to);
    if (c.to == ErrorKind::PermissionDenied)
      EXPECT_EQ(*e.detail(), std::string(kMicDeniedExplanation) + ": msg");
    else
      EXPECT_EQ(*e.detail(), "msg");
  }
}

TEST(CapturePipeline, ChunkDefaultsLimitsAndChannels) {
  // An unset chunk at 16000 Hz becomes 160 frames, which is 10 ms. The upper limit is inclusive:
  // 10 s at 48000 Hz is 480000 frames, and one more fails. Channels count from 0, so channel 2 of
  // two is out of range.
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::optional<std::size_t> chunk;
    ChannelMode mode;
    std::optional<std::size_t> frames;  // nothing: fails
    ErrorKind kind;
    std::string detail;
  };
  const Case cases[] = {
      {16000, 1, std::nullopt, ChannelMode::mean(), 160, {}, ""},
      {16000, 2, 256, ChannelMode::single(1), 256, {}, ""},
      {48000, 1, 480000, ChannelMode::mean(), 480000, {}, ""},
      {48000, 1, 480001, ChannelMode::mean(), std::nullopt, ErrorKind::UnsupportedFormat,
       "frames_per_chunk 480001 is more than 10 s at 48000 Hz"},
      {48000, 2, std::nullopt, ChannelMode::single(2), std::nullopt, ErrorKind::InvalidChannel,
       "channel 2 requested; the device has 2 (numbered from 0)"},
      {0, 2, std::nullopt, ChannelMode::mean(), std::nullopt, ErrorKind::Backend,
       "the device reports 2 channels at 0 Hz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    fake::Options o;
    o.format = {c.rate, c.channels, SampleKind::F32};
    fake::Backend backend(o);
    auto [tx, rx] = ch::unbounded<DeviceCommand>();
    auto shared = std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>(), tx);
    RecorderConfig config;
    config.frames_per_chunk = c.chunk;
    config.channel_mode = c.mode;
    auto p = build_capture_pipeline(backend, config, shared, tx, test_timings());
    // Checked for the failing rows too: the device is published before the format, chunk and
    // channel are judged.
    ASSERT_NE(shared->device_info.get(), nullptr);
    if (c.frames) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->frames_per_chunk, *c.frames);
      EXPECT_EQ(p->output_channels, 1);
      EXPECT_NE(shared->stream_started_at.get(), nullptr);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().kind(), c.kind);
      EXPECT_EQ(*p.error().detail(), c.detail);
      EXPECT_EQ(p.error().device(), backend.options.info);
      // The refusal has to come before the backend is asked to build a stream.
      EXPECT_FALSE(backend.stream->built.load());
    }
  }
}

TEST(CapturePipeline, FailedOpenHasNoDeviceAndFailedBuildNamesIt) {
  fake::Options o;
  o.open_error = CaptureBackendError{BackendErrorKind::Unavailable, "No input device found"};
  fake::Backend closed(o);
  auto shared = std::make_shared<RecorderShared>(std::make_shared<platform::clock::BootClock>());
  auto p = build_capture_pipeline(closed, {}, shared, {}, test_timings());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind(), ErrorKind::DeviceUnavailable);
  EXPECT_FALSE(p.error().device().has_value());

  // This backend opens and then fails to build, so the device is known by that time and the error
  // names it. The first backend never got that far.
  fake::Options b;
  b.build_error = CaptureBackendError{BackendErrorKind::Busy, "in use"};
  fake::Backend busy(b);
  auto p2 = build_capture_pipeline(busy, {}, shared, {}, test_timings());
  ASSERT_FALSE(p2.has_value());
  EXPECT_EQ(p2.error().kind(), ErrorKind::DeviceBusy);
  EXPECT_EQ(p2.error().device(), busy.options.info);
  // The shared state went through both failed builds, and neither may leave a start time behind.
  EXPECT_EQ(shared->stream_started_at.get(), nullptr);
}

}  // namespace
