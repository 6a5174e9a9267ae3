/*
 * Runs the thread that carries captured audio from the ring through the resampler to a recording's
 * sink, and carries out the start, stop and close commands. Each turn of run() handles the queued
 * commands, then a stream failure, then a bounded amount of audio. The active recording is touched
 * only on this thread and needs no lock; flags and counters shared with other threads are atomics
 * in RecorderShared. A normal stop first pauses the audio callback and empties the ring, so the
 * reply is sent after the last samples reached the sink.
 */
#include "capture/delivery/delivery.hpp"

#include <chrono>
#include <exception>
#include <format>
#include <thread>

#include "capture/transport/transport.hpp"
#include "lib/durations.hpp"

namespace tolvo_recorder {
namespace {

namespace log = platform::log;
using platform::clock::Instant;
using namespace std::chrono_literals;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// An exception_ptr can only be examined by rethrowing it. Anything not derived from std::exception
// gets a fixed text.
std::string fault_text(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "non-string panic payload";
  }
}

// A recording whose end is set stays in recording_, no longer running, until Stop collects its
// result, a new Start replaces it or closing discards it.
class Delivery {
 public:
  Delivery(DeliveryContext ctx, platform::channel::Receiver<DeliveryCommand> rx,
           std::shared_ptr<RecorderShared> shared)
      : ctx_(std::move(ctx)), rx_(std::move(rx)), shared_(std::move(shared)) {
    // One twentieth of a second of audio, in samples: 48000 Hz stereo gives 2400 frames, 4800
    // samples. This bounds how long commands wait behind audio. The maximum keeps the limit above
    // zero for rates below 20.
    read_limit_ = std::size_t(ctx_.output_channels) * std::max<std::uint32_t>(1, ctx_.device_rate / 20);
    began_ = shared_->now();
  }

  void run() {
    for (;;) {
      progress();
      // Waits only when the ring is empty. With audio queued it merely polls, so a quiet command
      // channel does not delay delivery.
      std::expected<DeliveryCommand, platform::channel::RecvError> cmd =
          ctx_.ring.readable() == 0 ? rx_.recv_for(10ms) : rx_.try_recv();
      if (!cmd && cmd.error() == platform::channel::RecvError::Closed) return;
      if (cmd) {
        if (!handle(std::move(*cmd))) return;
        // Takes every waiting command before any more audio is read, so a queued stop is not put
        // off by a full ring.
        for (;;) {
          auto next = rx_.try_recv();
          if (!next) {
            if (next.error() == platform::channel::RecvError::Closed) return;
            break;
          }
          if (!handle(std::move(*next))) return;
        }
      }
      if (const RecorderError* failure = shared_->failure.get(); failure && running()) {
        drain();
        flush();
        // Tested again because draining and flushing call the sink and the resampler, either of
        // which may already have ended the recording; the earlier reason is kept.
        if (running()) recording_->end = RecordingEnd{RecordingEnd::Failed{*failure}};
      }
      progress();
      // Without a running recording the samples are still read, then discarded, so that the ring
      // does not fill up between recordings.
      read(read_limit_, !running());
      overflow_accounting();
    }
  }

 private:
  bool running() const { return recording_ && recording_->runs(); }
  void progress() { shared_->delivery_progress.fetch_add(1, std::memory_order_relaxed); }

  std::size_t read(std::size_t limit, bool discard) {
    return transport_read(ctx_.ring, limit, ctx_.output_channels, discard,
                          [this](std::span<const float> s, bool d) { process_slice(s, d); });
  }

  // false: the thread ends.
  bool handle(DeliveryCommand cmd) {
    if (auto* start = std::get_if<DeliveryCommand::Start>(&cmd.command)) {
      on_start(std::move(start->sink), cmd.sent_at);
      return true;
    }
    if (auto* stop = std::get_if<DeliveryCommand::Stop>(&cmd.command)) {
      on_stop(std::move(stop->reply));
      return true;
    }
    // The remaining command closes the recorder. The pause request is left standing, since this
    // thread reads no more audio, and a recording in progress is dropped without a reply.
    shared_->pause_requested.store(true, std::memory_order_release);
    if (recording_) {
      recording_.reset();
      log::debug(kDeliveryTarget, "recorder closed during a recording; discarded it");
    }
    return false;
  }

  void on_start(std::unique_ptr<RecordingSink> sink, Instant sent_at) {
    log::debug(kDeliveryTarget, "start processed {} after it was sent; the recording begins with {} audio",
               duration_short(shared_->now().saturating_since(sent_at)),
               ctx_.ring.readable() > 0 ? "the queued" : "the next");
    // Losses and resampler state from before the start do not belong to the new recording. Samples
    // already queued in the ring do, and are kept.
    shared_->ring_dropped.store(0, std::memory_order_relaxed);
    shared_->platform_xruns.store(0, std::memory_order_relaxed);
    resampler_reset(ctx_.resampler);
    recording_ = std::make_unique<ActiveRecording>();
    recording_->sink = std::move(sink);
    recording_->shared = shared_.get();
    // On a stream that has already failed the recording is created as ended, so the later Stop
    // still returns the sink and reports the failure.
    if (const RecorderError* failure = shared_->failure.get())
      recording_->end = RecordingEnd{RecordingEnd::Failed{*failure}};
    recording_->started = shared_->now();
  }

  void on_stop(platform::channel::Sender<StopReply> reply) {
    if (running()) {
      // Must run while the recording does, because overflow_accounting throws the count away once
      // it has ended.
      overflow_accounting();
      if (shared_->failure.get()) {
        drain();
        flush();
      } else {
        handshake();
      }
    }
    std::unique_ptr<ActiveRecording> rec = std::move(recording_);
    if (!rec) return;  // the reply channel goes unanswered
    // An end set earlier, by the sink or by a processing error, is kept. A failure raised during
    // the handshake is picked up here.
    if (!rec->end) {
      if (const RecorderError* failure = shared_->failure.get())
        rec->end = RecordingEnd{RecordingEnd::Failed{*failure}};
      else
        rec->end = RecordingEnd{RecordingEnd::Stopped{}};
    }
    const double rate = ctx_.device_rate;
    // A recording without any frames is not called silent. zero_run is the silence still open at
    // the end and joins longest_zero_run only when sound follows, so the larger one counts: sound
    // followed by 96000 zero frames at 48000 Hz logs 2.0 s.
    if (rec->device_frames == 0 || rec->heard_nonzero) {
      const std::uint64_t m = std::max(rec->zero_run, rec->longest_zero_run);
      if (m >= ctx_.device_rate)
        log::debug(kDeliveryTarget,
                   "the recording contained {:.1f} s of exact digital silence: a muted device or a stalled stream",
                   double(m) / rate);
    } else {
      log::warn(kDeliveryTarget,
                "the whole recording ({:.1f} s) was exact digital silence: microphone access denied, a muted device, or a stale stream",
                double(rec->device_frames) / rate);
    }
    if (const std::uint64_t xruns = shared_->platform_xruns.exchange(0); xruns != 0)
      log::warn(kDeliveryTarget,
                "the platform reported {} xruns during the recording: audio may be missing before the library received it, not counted in dropped_frames",
                xruns);
    const double duration = secs(shared_->now().saturating_since(rec->started));
    if (log::enabled(log::Level::Warn)) {
      std::string first = "no audio";
      if (rec->first_chunk)
        first = std::format("first audio after {} ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(*rec->first_chunk).count());
      const std::string dropped =
          rec->dropped_frames != 0
              ? std::format(", {} dropped in {} overruns", rec->dropped_frames, rec->overruns)
              : std::string();
      const std::string summary = std::format("{}, {} frames{}", first, rec->delivered_frames, dropped);
      if (std::holds_alternative<RecordingEnd::Stopped>(rec->end->value)) {
        if (rec->dropped_frames == 0)
          log::info(kDeliveryTarget, "recording stopped after {:.1f} s: {}", duration, summary);
        else
          log::warn(kDeliveryTarget, "recording stopped after {:.1f} s with audio dropped: {}", duration, summary);
      } else if (const auto* failed = std::get_if<RecordingEnd::Failed>(&rec->end->value)) {
        log::warn(kDeliveryTarget, "recording ended early after {:.1f} s ({}): {}", duration,
                  error_kind_name(failed->error.kind()), summary);
      } else {
        log::warn(kDeliveryTarget, "recording ended early after {:.1f} s (SinkPanicked): {}", duration, summary);
      }
    }
    // Hands the sink back to whoever stopped the recording. The end is moved out only now, as the
    // log lines above still read it.
    StopReply answer{std::move(rec->sink), RecordingStats{std::move(*rec->end), rec->dropped_frames}};
    (void)reply.send(std::move(answer));
  }

  void handshake() {
    // The old acknowledgement is cleared before the request is raised; in the other order a fresh
    // answer could be erased and the wait would run to its bound.
    shared_->pause_acknowledged.store(false, std::memory_order_release);
    shared_->pause_requested.store(true, std::memory_order_release);
    const Instant t0 = shared_->now();
    while (!shared_->pause_acknowledged.load(std::memory_order_acquire)) {
      if (shared_->failure.get()) {
        drain();
        flush();
        return;
      }
      // A callback that never answers must not block the stop, so the wait ends as a Stalled
      // failure. What the ring holds is still delivered first, and pause_requested stays set.
      if (shared_->now().saturating_since(t0) >= ctx_.pause_ack_bound) {
        RecorderError e = make_recorder_error(*shared_, ErrorKind::Stalled);
        e.set_detail(std::format("the audio callback did not run for {:.1f} s while stopping",
                                 secs(ctx_.pause_ack_bound)));
        set_failure(*shared_, std::move(e));
        drain();
        flush();
        return;
      }
      progress();
      // Reading goes on during the wait, so audio that arrives before the pause is delivered and
      // the ring keeps room for it.
      if (read(read_limit_, false) == 0) std::this_thread::sleep_for(1ms);
    }
    // The ring is emptied before the request is withdrawn; once the callback writes again, new
    // audio would otherwise slip into the stopped recording.
    drain();
    flush();
    shared_->pause_acknowledged.store(false, std::memory_order_release);
    shared_->pause_requested.store(false, std::memory_order_release);
  }

  void drain() {
    // Takes only what was queued on entry, so the loop ends even if the callback keeps writing.
    std::size_t left = ctx_.ring.readable();
    while (left > 0) {
      progress();
      const std::size_t n = read(std::min(read_limit_, left), false);
      if (n == 0) break;
      left -= std::min(n, left);
    }
    overflow_accounting();
  }

  // Pushes out what the resampler still holds; without this the end of the recording would be
  // missing.
  void flush() {
    if (!recording_) return;
    if (auto r = resampler_flush(ctx_.resampler, *recording_); !r) fail_processing(r.error());
  }

  void fail_processing(std::string text) {
    RecorderError e = make_recorder_error(*shared_, ErrorKind::Processing);
    e.set_detail(std::move(text));
    // The recording ends with the error that set_failure returns, which need not be the one made
    // here.
    RecorderError first = set_failure(*shared_, std::move(e));
    if (running()) recording_->end = RecordingEnd{RecordingEnd::Failed{std::move(first)}};
  }

  void overflow_accounting() {
    // Reads and clears in one atomic step, so frames dropped meanwhile are counted next time
    // rather than lost.
    const std::uint64_t taken = shared_->ring_dropped.exchange(0);
    if (taken == 0 || !running()) return;
    ActiveRecording& r = *recording_;
    // The sum stops at the largest value instead of wrapping round. overruns counts the times a
    // loss was found, so several bursts between two checks count as one.
    r.dropped_frames = r.dropped_frames > UINT64_MAX - taken ? UINT64_MAX : r.dropped_frames + taken;
    if (++r.overruns == 1)
      log::warn(kDeliveryTarget, "microphone capture ring dropped {} frames; continuing the active recording",
                taken);
  }

  void process_slice(std::span<const float> slice, bool discard) {
    if (!first_audio_) {
      first_audio_ = true;
      log::debug(kDeliveryTarget, "first audio arrived {} after the stream started",
                 duration_short(shared_->now().saturating_since(began_)));
    }
    if (discard || !recording_) return;
    ActiveRecording& r = *recording_;
    const std::size_t oc = ctx_.output_channels;
    const std::size_t frames = slice.size() / oc;
    r.device_frames += frames;
    for (std::size_t f = 0; f < frames; ++f) {
      bool zero = true;
      for (std::size_t c = 0; c < oc; ++c)
        if (!(slice[f * oc + c] == 0.0f)) zero = false;
      if (zero) {
        ++r.zero_run;
      } else {
        r.longest_zero_run = std::max(r.longest_zero_run, r.zero_run);
        r.zero_run = 0;
        r.heard_nonzero = true;
      }
    }
    if (auto res = resampler_process(ctx_.resampler, slice, r); !res)
      fail_processing(std::format("resampler error: {}", res.error()));
  }

  DeliveryContext ctx_;
  platform::channel::Receiver<DeliveryCommand> rx_;
  std::shared_ptr<RecorderShared> shared_;
  std::unique_ptr<ActiveRecording> recording_;
  std::size_t read_limit_ = 1;
  Instant began_;
  // Concerns the stream, not one recording, so it is not reset by Start.
  bool first_audio_ = false;
};

}  // namespace

// Called with finished chunks during processing and flushing. Chunks that come after the end was
// set are ignored, so the sink is not called again after it has thrown.
void ActiveRecording::on_chunk(const ChunkView& chunk) {
  if (!runs()) return;
  try {
    sink->on_chunk(chunk);
  } catch (...) {
    const std::string text = fault_text(std::current_exception());
    log::error(kDeliveryTarget, "the sink panicked; ending the recording: {}", text);
    end = RecordingEnd{RecordingEnd::SinkPanicked{text}};
    return;
  }
  // Set only after the sink has returned, so the time includes the sink's first call; a chunk
  // whose delivery threw is not counted as delivered.
  if (!first_chunk) first_chunk = shared->now().saturating_since(started);
  delivered_frames += chunk.valid_frames;
}

void delivery_thread_main(DeliveryContext ctx, platform::channel::Receiver<DeliveryCommand> commands,
                          std::shared_ptr<RecorderShared> shared) {
  Delivery(std::move(ctx), std::move(commands), std::move(shared)).run();
}

}  // namespace tolvo_recorder
