/*
 * Runs the device thread's loop, which waits for a command or a tick, checks the stream against
 * time bounds and hands a failure over. The evidence is a pair of counters in RecorderShared, for
 * callbacks and for delivery progress; each check compares them with the values seen before and
 * keeps the time of the last change. A failure is stored in the shared state, where checks stops
 * on seeing it and hand_off logs it, releases the stream and tells the handler. The last tick is
 * shared under tick_mutex with check_suspend_gap, so a stop can find a suspension the loop has not
 * yet seen.
 */
#include "capture/watchdog/watchdog.hpp"

#include <format>

namespace tolvo_recorder {
namespace {

namespace log = platform::log;
using platform::clock::Instant;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration since_epoch(Instant now) { return now.saturating_since(library_epoch()); }

// Copies the start time out so the lock is held just for the read. An empty result is treated as
// idle.
std::optional<Instant> recording_started(RecorderShared& shared) {
  std::lock_guard lock(shared.recording_mutex);
  return shared.recording_started_at;
}

void record(RecorderShared& shared, ErrorKind kind, std::string detail) {
  RecorderError e = make_recorder_error(shared, kind);
  e.set_detail(std::move(detail));
  set_failure(shared, std::move(e));
}

std::string suspended_detail(Duration gap, Duration bound) {
  return std::format(
      "the process was suspended for {:.1f} s during a recording (system sleep?), so the audio has a gap "
      "(bound {:.1f} s)",
      secs(gap), secs(bound));
}

// Owns the stream. While stream_ is null the loop skips the checks and the stream commands but
// still takes commands, so Release can end it. The backend is held by reference and must outlive
// the object.
class Watchdog {
 public:
  Watchdog(CaptureBackend& backend, std::unique_ptr<RecorderStream> stream,
           platform::channel::Receiver<DeviceCommand> commands, std::shared_ptr<RecorderShared> shared,
           const RecorderTimings& timings, FailureHandler handler)
      : backend_(backend),
        stream_(std::move(stream)),
        rx_(std::move(commands)),
        shared_(std::move(shared)),
        t_(timings),
        handler_(std::move(handler)) {
    // All the silence and stall clocks start at one instant, and seeding last_tick gives the first
    // gap check a point to measure from.
    watch_start_ = shared_->now();
    callbacks_changed_at_ = watch_start_;
    progress_changed_at_ = watch_start_;
    std::lock_guard lock(shared_->tick_mutex);
    shared_->last_tick = LastTick{watch_start_, since_epoch(watch_start_)};
  }

  void run() {
    try {
      passes();
    } catch (...) {
      on_fault(std::current_exception());
      return;
    }
    release_stream(stream_);
    finish();
  }

 private:
  void passes() {
    for (;;) {
      auto cmd = rx_.recv_for(t_.watchdog_tick);
      // Any other error, such as the tick running out, falls through to the checks.
      if (!cmd && cmd.error() == platform::channel::RecvError::Closed) return;
      if (cmd) {
        if (std::holds_alternative<DeviceCommand::Release>(cmd->command)) return;
        if (auto* err = std::get_if<DeviceCommand::StreamError>(&cmd->command)) {
          if (!stream_) continue;
          // The hand_off at the end of this same pass picks the failure up.
          set_failure(*shared_, recorder_error_from_stream(backend_, *shared_, err->error));
        } else if (auto* active = std::get_if<DeviceCommand::SetActive>(&cmd->command)) {
          if (!stream_) continue;
          stream_->set_active(active->active);
        }
      }
      if (stream_) checks();
      hand_off();
    }
  }

  // The order decides which failure is recorded when several conditions hold: suspension, then
  // missing callbacks, then stuck delivery, then the stream's own health report.
  void checks() {
    if (shared_->failure.get()) return;
    const Instant now = shared_->now();
    const Duration epoch_now = since_epoch(now);
    const std::optional<Instant> rec = recording_started(*shared_);
    bool suspended = false;
    {
      std::lock_guard lock(shared_->tick_mutex);
      const LastTick prev = shared_->last_tick.value_or(LastTick{now, epoch_now});
      const Duration gap = std::max(Duration(0), epoch_now - prev.since_epoch);
      const Duration instant_gap = now.saturating_since(prev.at);
      shared_->last_tick = LastTick{now, epoch_now};
      if (gap >= t_.callback_gap_bound) {
        // Only a recording that had begun by the previous tick spans the whole gap; one started
        // later is not failed for it.
        if (rec && *rec <= prev.at) {
          record(*shared_, ErrorKind::Stalled, suspended_detail(gap, t_.callback_gap_bound));
          suspended = true;
        } else {
          log::info(kWatchdogTarget, "the process was suspended for {:.1f} s while idle (system sleep?)",
                    secs(gap));
          // Moves the clocks forward so that suspended time does not count as silence: 3 s of
          // silence before a 60 s gap is still 3 s after it.
          watch_start_ = watch_start_ + instant_gap;
          callbacks_changed_at_ = callbacks_changed_at_ + instant_gap;
          progress_changed_at_ = progress_changed_at_ + instant_gap;
        }
      }
    }
    const std::uint64_t callbacks = shared_->callbacks_with_audio.load(std::memory_order_relaxed);
    // hand_off moves this value into progress_seen_ at the end of the pass, so the comparison
    // below shows movement since then.
    progress_read_ = shared_->delivery_progress.load(std::memory_order_relaxed);
    if (callbacks != callbacks_seen_) {
      if (idle_silence_logged_)
        log::debug(kWatchdogTarget, "audio callbacks resumed after {:.1f} s",
                   secs(now.saturating_since(callbacks_changed_at_)));
      idle_silence_logged_ = false;
      callbacks_seen_ = callbacks;
      callbacks_changed_at_ = now;
    }
    if (progress_read_ != progress_seen_) progress_changed_at_ = now;
    // The counters are brought up to date even after a suspension, but its failure is already
    // recorded, so the bounds are not tested.
    if (suspended) return;

    if (callbacks == 0) {
      const Duration waited = now.saturating_since(watch_start_);
      if (waited >= t_.first_audio_bound) {
        record(*shared_, ErrorKind::NoAudio,
               std::format("no audio {:.1f} s after the stream started (bound {:.1f} s)", secs(waited),
                           secs(t_.first_audio_bound)));
        return;
      }
    } else if (!rec) {
      const Duration silent = now.saturating_since(callbacks_changed_at_);
      // Logged once per silent stretch; the flag clears when the callback count moves again.
      if (silent >= t_.callback_gap_bound && !idle_silence_logged_) {
        idle_silence_logged_ = true;
        log::debug(kWatchdogTarget,
                   "no audio callbacks for {:.1f} s while idle (system sleep?); not a failure unless it lasts "
                   "into a recording",
                   secs(silent));
      }
    } else {
      // Taking the later time keeps earlier silence from counting against the recording: last
      // callback at 0 s, recording begun at 30 s, now 31 s gives 1 s.
      const Duration since = now.saturating_since(std::max(*rec, callbacks_changed_at_));
      if (since >= t_.callback_gap_bound) {
        record(*shared_, ErrorKind::Stalled,
               std::format("no audio callback for {:.1f} s during a recording, after {} callbacks (bound {:.1f} s)",
                           secs(since), callbacks, secs(t_.callback_gap_bound)));
        return;
      }
    }

    // Tested whether or not a recording runs, so the delivery thread must advance its counter
    // while idle too.
    const Duration stuck = now.saturating_since(progress_changed_at_);
    if (stuck >= t_.delivery_progress_bound) {
      record(*shared_, ErrorKind::SinkStalled,
             std::format("the delivery thread made no progress for {:.1f} s (bound {:.1f} s)", secs(stuck),
                         secs(t_.delivery_progress_bound)));
      return;
    }
    // Looked up again because another thread, such as one in check_suspend_gap, may have recorded
    // a failure since the top of this method.
    if (!shared_->failure.get())
      if (auto health = stream_->check_health())
        set_failure(*shared_, recorder_error_from_stream(backend_, *shared_, *health));
  }

  void hand_off() {
    progress_seen_ = progress_read_;
    const RecorderError* failure = shared_->failure.get();
    if (!failure || !stream_) return;
    RecorderError copy = *failure;
    log::write(error_kind_level(copy.kind()), kEngineTarget, "recorder failed: {}", recorder_error_display(copy));
    release_stream(stream_);
    // The exchange empties handler_ before the call, so on_fault cannot notify a second time if
    // this throws.
    if (handler_) notify_failure(std::exchange(handler_, nullptr), std::move(copy));
  }

  void on_fault(std::exception_ptr fault) {
    // Read before the fault itself is recorded. An earlier failure with the stream already gone
    // has been logged by hand_off and is not logged again.
    const bool had_failure = shared_->failure.get() != nullptr;
    record(*shared_, ErrorKind::Processing, "the device thread panicked: " + fault_message(fault));
    if (!(had_failure && !stream_))
      log::error(kEngineTarget, "recorder failed: {}", recorder_error_display(*shared_->failure.get()));
    // Caught here so that the handler is still told and finish still runs.
    try {
      release_stream(stream_);
    } catch (...) {
      log::error(kEngineTarget, "releasing the stream panicked");
    }
    if (handler_) notify_failure(std::exchange(handler_, nullptr), *shared_->failure.get());
    finish();
  }

  // Has to come last, since the other methods use shared_ without a null check.
  void finish() {
    handler_ = nullptr;
    rx_.reset();
    shared_.reset();
  }

  CaptureBackend& backend_;
  std::unique_ptr<RecorderStream> stream_;
  platform::channel::Receiver<DeviceCommand> rx_;
  std::shared_ptr<RecorderShared> shared_;
  const RecorderTimings t_;
  FailureHandler handler_;
  Instant watch_start_;
  std::uint64_t callbacks_seen_ = 0;
  Instant callbacks_changed_at_;
  std::uint64_t progress_seen_ = 0;
  std::uint64_t progress_read_ = 0;
  Instant progress_changed_at_;
  bool idle_silence_logged_ = false;
};

}  // namespace

Instant library_epoch() {
  // A function-local static is initialised once even when threads race to it, so all since-epoch
  // times share one origin.
  static const Instant epoch = platform::clock::now();
  return epoch;
}

void watchdog_loop(CaptureBackend& backend, std::unique_ptr<RecorderStream> stream,
                   platform::channel::Receiver<DeviceCommand> commands, std::shared_ptr<RecorderShared> shared,
                   const RecorderTimings& timings, FailureHandler handler) {
  Watchdog(backend, std::move(stream), std::move(commands), std::move(shared), timings, std::move(handler)).run();
}

// Applies the same rule as the watchdog's own check but leaves last_tick unchanged, so the loop
// still measures the full gap.
void check_suspend_gap(RecorderShared& shared, const RecorderTimings& timings) {
  if (shared.failure.get()) return;
  const std::optional<Instant> rec = recording_started(shared);
  const Duration epoch_now = since_epoch(shared.now());
  std::lock_guard lock(shared.tick_mutex);
  if (!shared.last_tick || !rec) return;
  // The clock was read before the lock, so the watchdog may have stored a later tick meanwhile;
  // the clamp turns that negative gap into 0.
  const Duration gap = std::max(Duration(0), epoch_now - shared.last_tick->since_epoch);
  if (gap >= timings.callback_gap_bound && *rec <= shared.last_tick->at)
    record(shared, ErrorKind::Stalled, suspended_detail(gap, timings.callback_gap_bound));
}

}  // namespace tolvo_recorder
