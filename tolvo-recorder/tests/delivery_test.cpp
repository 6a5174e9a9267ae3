// The delivery thread driven by the test: the test thread plays the
// capture callback (transport_push) and the recorder handle (commands).
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "capture/delivery/delivery.hpp"
#include "capture/transport/transport.hpp"
#include "platform/log/log.hpp"

namespace {

using namespace tolvo_recorder;
using namespace std::chrono_literals;
namespace ch = platform::channel;

// Held jointly by the test and the sink, so the counts can be read after the sink is gone. The
// atomics are written on the delivery thread; `throw_on` is set before the sink is sent, and 0
// matches no call because counting starts at 1.
struct SinkState {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> valid{0};
  std::atomic<bool> dropped{false};
  int throw_on = 0;
};

struct TestSink : RecordingSink {
  explicit TestSink(std::shared_ptr<SinkState> s) : state(std::move(s)) {}
  ~TestSink() override { state->dropped = true; }
  void on_chunk(const ChunkView& c) override {
    const int n = ++state->calls;
    // A call that throws is counted in `calls`, but its frames are not added to `valid`.
    if (n == state->throw_on) throw std::runtime_error("boom");
    state->valid += c.valid_frames;
  }
  std::shared_ptr<SinkState> state;
};

// Runs a real delivery thread against a ring that the test fills itself. Destruction closes and
// joins the thread, so a failed assertion does not leave it running.
struct Harness {
  std::shared_ptr<platform::clock::TestClock> clock = std::make_shared<platform::clock::TestClock>();
  std::shared_ptr<RecorderShared> shared = std::make_shared<RecorderShared>(clock);
  CaptureProducer producer;
  ch::Sender<DeliveryCommand> tx;
  std::thread thread;

  // The output is 16000 Hz in chunks of 256 frames; any other input rate brings real resampling
  // into play. `pause_bound` limits how long a stop waits for the callback to acknowledge the
  // pause.
  explicit Harness(std::uint32_t rate = 16000, Duration pause_bound = 200ms) {
    producer.channel_mode = ChannelMode::Mean;
    producer.device_channels = 1;
    producer.shared = shared;
    auto [p, c] = create_primed_audio_ring(rate, 1);
    producer.ring = std::move(p);
    DeliveryContext ctx;
    ctx.resampler = std::move(*resampler_new(rate, 16000, 256, 1));
    ctx.pause_ack_bound = pause_bound;
    ctx.ring = std::move(c);
    ctx.output_channels = 1;
    ctx.device_rate = rate;
    ctx.output_rate = 16000;
    auto [t, r] = ch::unbounded<DeliveryCommand>();
    tx = std::move(t);
    // Started last, once the context is complete, because the context moves into the thread.
    thread = std::thread(delivery_thread_main, std::move(ctx), std::move(r), shared);
  }
  ~Harness() {
    (void)tx.send(DeliveryCommand{DeliveryCommand::Close{}, clock->now()});
    // One test joins the thread itself, and joining twice would throw.
    if (thread.joinable()) thread.join();
  }
  void push(const std::vector<float>& v) { transport_push(std::span<const float>(v), producer); }
  // Pushes once the delivery thread has read everything before, so the
  // ring never overflows.
  void push_paced(const std::vector<float>& v) {
    while (producer.ring.free_space() != producer.ring.capacity()) std::this_thread::sleep_for(100us);
    push(v);
  }
  // Waits until the thread has begun a new round after everything sent so far.
  void settle() {
    // Waits for four further steps and not one, since a step may already be under way when the
    // counter is read.
    const auto p = shared->delivery_progress.load();
    while (shared->delivery_progress.load() < p + 4) std::this_thread::sleep_for(1ms);
  }
  std::shared_ptr<SinkState> start(int throw_on = 0) {
    auto state = std::make_shared<SinkState>();
    state->throw_on = throw_on;
    (void)tx.send(DeliveryCommand{DeliveryCommand::Start{std::make_unique<TestSink>(state)}, clock->now()});
    // Ensures that the command has been taken before the test pushes audio.
    settle();
    return state;
  }
  // Stops; when `live`, a packet of `ack_frames` is pushed once the pause is asked for.
  std::optional<StopReply> stop(bool live = true, std::size_t ack_frames = 160) {
    // A stop waits for the capture callback to run once more. This helper plays that callback
    // while the test thread is blocked on the reply, so only one thread pushes at a time.
    std::thread acker;
    std::atomic<bool> done{false};
    if (live)
      acker = std::thread([this, ack_frames, &done] {
        while (!shared->pause_requested.load()) {
          // Lets the helper end when the stop is answered without a pause being asked for.
          if (done.load()) return;
          std::this_thread::sleep_for(100us);
        }
        push(std::vector<float>(ack_frames, 0.25f));
      });
    auto [rtx, rrx] = ch::unbounded<StopReply>();
    (void)tx.send(DeliveryCommand{DeliveryCommand::Stop{std::move(rtx)}, clock->now()});
    auto reply = rrx.recv_for(10s);
    // Must be set before the join, or a helper still waiting for the pause would block it forever.
    done = true;
    if (acker.joinable()) acker.join();
    if (!reply) return std::nullopt;
    return std::move(*reply);
  }
};

// 1000 queued frames and the 160 of the acknowledging packet make 1160: four full chunks of 256
// are 1024, and the fifth call carries the remaining 136.
TEST(Delivery, StopRightAfterStartDeliversQueuedAudioAckBufferAndTail) {
  platform::log::CaptureSink logs;
  Harness h;
  auto sink = h.start();
  h.push(std::vector<float>(1000, 0.5f));
  auto reply = h.stop();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<RecordingEnd::Stopped>(reply->stats.end.value));
  EXPECT_EQ(reply->stats.dropped_frames, 0u);
  EXPECT_EQ(sink->valid.load(), 1160u);
  EXPECT_EQ(sink->calls.load(), 5);
  ASSERT_NE(reply->sink, nullptr);
  EXPECT_FALSE(h.shared->pause_requested.load());
  EXPECT_EQ(logs.matching("recording stopped after", std::string(kDeliveryTarget)).size(), 1u);
  EXPECT_TRUE(logs.contains("ms, 1160 frames"));
}

// No packet acknowledges the pause, so the stop ends at the 200 ms bound with a failure inside a
// normal reply. The 300 frames arrive as one chunk of 256 and a tail of 44.
TEST(Delivery, NoCallbacksBeforeStopStallsAtTheBound) {
  platform::log::CaptureSink logs;
  Harness h(16000, 200ms);
  auto sink = h.start();
  h.push(std::vector<float>(300, 0.5f));
  auto reply = h.stop(false);
  ASSERT_TRUE(reply);
  const auto* failed = std::get_if<RecordingEnd::Failed>(&reply->stats.end.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind(), ErrorKind::Stalled);
  EXPECT_EQ(failed->error.detail(), "the audio callback did not run for 0.2 s while stopping");
  EXPECT_EQ(sink->valid.load(), 300u);  // the ring's audio and the tail still arrive
  EXPECT_TRUE(logs.contains("recording ended early after"));
  EXPECT_TRUE(logs.contains("(Stalled)"));
}

// The third call throws, so two chunks count: 2 × 256 = 512 frames. The call count stays at 3
// although more audio is queued, so a sink that threw is not called again.
TEST(Delivery, SinkThatThrowsEndsTheRecording) {
  platform::log::CaptureSink logs;
  Harness h;
  auto sink = h.start(3);
  h.push(std::vector<float>(2000, 0.5f));
  auto reply = h.stop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(sink->calls.load(), 3);
  EXPECT_EQ(sink->valid.load(), 512u);
  const auto* panicked = std::get_if<RecordingEnd::SinkPanicked>(&reply->stats.end.value);
  ASSERT_NE(panicked, nullptr);
  EXPECT_EQ(panicked->message, "boom");
  EXPECT_EQ(logs.matching("the sink panicked; ending the recording: boom").size(), 1u);
  const auto end = logs.matching("(SinkPanicked)");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].level, platform::log::Level::Warn);
  EXPECT_TRUE(end[0].message.ends_with(" ms, 512 frames")) << end[0].message;
}

TEST(Delivery, OverflowsAreCountedWithOneWarning) {
  platform::log::CaptureSink logs;
  Harness h;
  auto sink = h.start();
  // The delivery thread takes the counter and resets it to 0. Waiting for that keeps 7 from
  // overwriting 5, and makes two overruns with 12 frames in total, of which only the first is
  // warned about.
  for (std::uint64_t n : {5u, 7u}) {
    h.shared->ring_dropped = n;
    while (h.shared->ring_dropped.load() != 0) std::this_thread::sleep_for(1ms);
  }
  h.push(std::vector<float>(256, 0.5f));
  auto reply = h.stop();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->stats.dropped_frames, 12u);
  const auto warned = logs.matching("microphone capture ring dropped");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].message, "microphone capture ring dropped 5 frames; continuing the active recording");
  const auto end = logs.matching("with audio dropped");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(end[0].message.ends_with(", 12 dropped in 2 overruns")) << end[0].message;
}

TEST(Delivery, ExactSilenceLines) {
  {
    platform::log::CaptureSink logs;
    Harness h;
    h.start();
    // 30 packets of 1600 frames are 48000, or 3.0 s at 16000 Hz.
    for (int i = 0; i < 30; ++i) h.push_paced(std::vector<float>(1600, 0.0f));
    // An empty packet acknowledges the pause without adding sound that would break the silence.
    auto reply = h.stop(true, 0);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(logs.contains(
        "the whole recording (3.0 s) was exact digital silence: microphone access denied, a "
        "muted device, or a stale stream"));
  }
  // 24000 frames are 1.5 s and get a line in the log; 14400 are 0.9 s and do not. The sound before
  // and after keeps the whole-recording message out.
  for (auto [gap, logged] : {std::pair{24000u, true}, std::pair{14400u, false}}) {
    platform::log::CaptureSink logs;
    Harness h;
    h.start();
    h.push(std::vector<float>(1000, 0.5f));
    // Cut into packets of at most 1600 frames, paced so that none are dropped. The samples are
    // negative zero, which must count as silence too.
    for (std::uint32_t left = gap; left > 0; left -= std::min(left, 1600u))
      h.push_paced(std::vector<float>(std::min(left, 1600u), -0.0f));
    h.push(std::vector<float>(1000, 0.5f));
    ASSERT_TRUE(h.stop());
    EXPECT_EQ(logs.contains("the recording contained 1.5 s of exact digital silence"), logged) << gap;
    EXPECT_FALSE(logs.contains("the whole recording"));
  }
}

// The acknowledging packet is empty, so the sink gets nothing and the closing line says so.
TEST(Delivery, StopWithoutChunksSaysNoAudio) {
  platform::log::CaptureSink logs;
  Harness h;
  h.start();
  auto reply = h.stop(true, 0);
  ASSERT_TRUE(reply);
  const auto end = logs.matching("recording stopped after");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_TRUE(end[0].message.ends_with(": no audio, 0 frames")) << end[0].message;
}

// Closing without a stop destroys the sink on the delivery thread and leaves the pause request
// set, whereas a completed stop clears it.
TEST(Delivery, CloseDuringARecordingDropsItUnanswered) {
  platform::log::CaptureSink logs;
  auto h = std::make_unique<Harness>();
  auto sink = h->start();
  (void)h->tx.send(DeliveryCommand{DeliveryCommand::Close{}, h->clock->now()});
  // Joined first, so the checks below see the thread's final effects.
  h->thread.join();
  EXPECT_TRUE(sink->dropped.load());
  EXPECT_TRUE(h->shared->pause_requested.load());
  EXPECT_TRUE(logs.contains("recorder closed during a recording; discarded it"));
}

// Sends the command directly, past the check in `recorder_start`. The recording begins already
// ended: the sink is not called for the 1000 frames, and the reply carries the earlier failure.
TEST(Delivery, StartWithARecordedFailureBeginsEnded) {
  Harness h;
  set_failure(*h.shared, RecorderError(ErrorKind::NoAudio));
  auto sink = h.start();
  h.push(std::vector<float>(1000, 0.5f));
  auto reply = h.stop();
  ASSERT_TRUE(reply);
  const auto* failed = std::get_if<RecordingEnd::Failed>(&reply->stats.end.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.kind(), ErrorKind::NoAudio);
  EXPECT_EQ(sink->calls.load(), 0);
}

// 100 packets of 480 frames are 48000, one second at the input rate, which alone would give 16000
// output frames. The expected total is 171 higher and must match exactly.
TEST(Delivery, ResampledRecordingEndsWithItsExactTarget) {
  Harness h(48000);
  auto sink = h.start();
  for (int i = 0; i < 100; ++i) h.push_paced(std::vector<float>(480, 0.1f));
  auto reply = h.stop(true, 0);
  ASSERT_TRUE(reply);
  EXPECT_EQ(sink->valid.load(), 16171u);
}

}  // namespace
