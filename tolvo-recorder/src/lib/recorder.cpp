/*
 * Opens, starts, stops and closes a recorder that works on two threads: a device thread that opens
 * and releases the stream, and a delivery thread that owns the sink while a recording runs. The
 * caller's functions talk to both over command channels and wait for answers with time limits
 * taken from the timings; a thread that overruns its limit is detached instead of joined. Failures
 * go through `set_failure` into the shared block, where a later start or stop reads them. The
 * state moves from Idle to Recording to Stopping and back to Idle under `state_mutex_`, and the
 * delivery context only exists once the device thread has reported a successful open.
 */
#include "tolvo_recorder/recorder.hpp"

#include <cstdio>
#include <format>

#include "capture/watchdog/watchdog.hpp"
#include "platform/thread/thread.hpp"

namespace tolvo_recorder {
namespace {

namespace log = platform::log;
namespace ch = platform::channel;
using platform::clock::Instant;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

RecorderError with_detail(ErrorKind kind, std::string detail) {
  RecorderError e(kind);
  e.set_detail(std::move(detail));
  return e;
}

// Returns what `set_failure` hands back and not the local error, because the failure on record can
// be a different one.
RecorderError delivery_gone(RecorderShared& shared) {
  RecorderError e = make_recorder_error(shared, ErrorKind::Processing);
  e.set_detail("the delivery thread exited");
  return set_failure(shared, std::move(e));
}

}  // namespace

std::expected<std::unique_ptr<Recorder>, RecorderError> recorder_open(
    std::shared_ptr<CaptureBackend> backend, RecorderConfig config, FailureHandler on_failure,
    RecorderTimings timings, std::shared_ptr<const platform::clock::Clock> clock) {
  // The default clock is a reference to an object this function does not own, so the shared
  // pointer gets a deleter that does nothing.
  if (!clock)
    clock = std::shared_ptr<const platform::clock::Clock>(&platform::clock::boot_clock(),
                                                          [](const platform::clock::Clock*) {});
  const Instant t0 = clock->now();
  check_timings(timings);
  // Checked before any thread or channel exists, so a bad configuration needs no cleanup.
  if (auto invalid = validate_recorder_config(config)) return std::unexpected(std::move(*invalid));

  auto [dev_tx, dev_rx] = ch::unbounded<DeviceCommand>();
  auto shared = std::make_shared<RecorderShared>(clock, dev_tx);
  auto [result_tx, result_rx] = ch::bounded<OpenResult>(1);
  // Settles who wins when the open timeout and the device thread's result arrive together; both
  // sides look at its state under its mutex.
  auto gate = std::make_shared<OpenGate>();
  auto [done_tx, done_rx] = ch::unbounded<Done>();
  // Copied now because `config` is moved into the device thread's closure below.
  const bool pause_when_idle = config.pause_when_idle;

  // `backend` and `shared` are captured by copy, since the recorder built at the end keeps them
  // too; the rest of the large values are moved in.
  auto device = platform::thread::spawn(
      "tolvo-recorder-device",
      [backend, config = std::move(config), timings, shared, gate, on_failure = std::move(on_failure),
       result_tx = std::move(result_tx), dev_tx, dev_rx = std::move(dev_rx),
       done_tx = std::move(done_tx)]() mutable {
        try {
          device_thread_main(std::move(backend), std::move(config), timings, std::move(shared), std::move(gate),
                             std::move(on_failure), std::move(result_tx), std::move(dev_tx), std::move(dev_rx),
                             std::move(done_tx));
        } catch (...) {
          // The opener sees the result channel close; close discards it.
        }
      });
  if (!device) return std::unexpected(with_detail(ErrorKind::Backend, "cannot spawn a thread: " + device.error()));

  auto received = result_rx.recv_for(timings.open_timeout);
  // A timeout alone does not prove failure, as the result may have been delivered just after the
  // wait ended. If the gate says Delivered, the result is taken and the open goes on normally;
  // `try_recv` does not wait, so the result must already be in the channel when that state becomes
  // visible.
  if (!received && received.error() == ch::RecvError::Timeout) {
    std::unique_lock lock(gate->mutex);
    if (gate->state == OpenGate::Delivered) {
      lock.unlock();
      received = result_rx.try_recv();
    } else {
      // Set while the mutex is held, so the device thread finds either a waiting opener or an
      // abandoned one, not something in between.
      gate->state = OpenGate::Abandoned;
      lock.unlock();
      RecorderError e = make_recorder_error(*shared, ErrorKind::OpenTimedOut);
      e.set_detail(std::format("no result within {:.1f} s", secs(timings.open_timeout)));
      log::warn(kEngineTarget,
                "{}; the opening thread is detached and will release the stream if the platform call ever completes",
                recorder_error_display(e));
      // A join would block on the same platform call that has just outlasted the timeout.
      device->detach();
      return std::unexpected(std::move(e));
    }
  }
  // Two failures meet here: a channel with no result in it, and a result that itself carries an
  // error.
  std::optional<RecorderError> failed;
  if (!received)
    failed = with_detail(ErrorKind::Processing, "the device thread exited during open");
  else if (!received->has_value())
    failed = std::move(received->error());
  if (failed) {
    device->join();
    log::warn(kEngineTarget, "open failed: {}", recorder_error_display(*failed));
    return std::unexpected(std::move(*failed));
  }
  // The first dereference unwraps the channel's answer, the second the open result inside it.
  OpenedFacts facts = std::move(**received);

  auto [del_tx, del_rx] = ch::unbounded<DeliveryCommand>();
  auto [ddone_tx, ddone_rx] = ch::unbounded<Done>();
  auto delivery = platform::thread::spawn(
      "tolvo-recorder-delivery", [ctx = std::move(facts.delivery), del_rx = std::move(del_rx), shared,
                                  ddone_tx = std::move(ddone_tx)]() mutable {
        try {
          delivery_thread_main(std::move(ctx), std::move(del_rx), std::move(shared));
        } catch (...) {
          log::error(kEngineTarget, "the delivery thread panicked: {}", fault_message(std::current_exception()));
        }
        // The end of the thread is signalled by closing this channel, not by a message. It sits
        // after the catch so that `recorder_close` also sees the end when the delivery loop
        // throws.
        ddone_tx.reset();
      });
  // The stream is already open at this point, so the device thread is told to release it and is
  // left to finish alone.
  if (!delivery) {
    (void)dev_tx.send(DeviceCommand{DeviceCommand::Release{}});
    device->detach();
    return std::unexpected(with_detail(ErrorKind::Backend, "cannot spawn a thread: " + delivery.error()));
  }

  log::info(kEngineTarget, "opened {} ({}) in {} ms at {} Hz, {} ch; delivering {} Hz, {} ch, {}-frame chunks",
            facts.device.name, facts.device.host,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().saturating_since(t0)).count(),
            facts.device_rate, facts.device_channels, facts.output_rate, facts.output_channels,
            facts.frames_per_chunk);

  auto r = std::make_unique<Recorder>();
  r->delivery_ = std::move(del_tx);
  r->device_ = std::move(facts.device);
  r->device_rate_ = facts.device_rate;
  r->device_channels_ = facts.device_channels;
  r->output_rate_ = facts.output_rate;
  r->output_channels_ = facts.output_channels;
  r->frames_per_chunk_ = facts.frames_per_chunk;
  r->timings_ = timings;
  r->shared_ = shared;
  r->backend_ = std::move(backend);
  // Read before the thread object is moved away below; stop and close compare it with the calling
  // thread to notice calls made from inside the sink.
  r->delivery_id_ = delivery->get_id();
  r->pause_when_idle_ = pause_when_idle;
  r->threads_ = Recorder::Threads{std::move(done_rx), std::move(ddone_rx), dev_tx, std::move(*device),
                                  std::move(*delivery)};
  return r;
}

// Holds `state_mutex_` throughout, so two starts cannot both pass the Idle check. A refusal
// carries the sink back to the caller, who can use it again.
std::expected<void, StartRefused> recorder_start(Recorder& r, std::unique_ptr<RecordingSink> sink) {
  std::lock_guard lock(r.state_mutex_);
  RecorderShared& shared = *r.shared_;
  // Stopping counts as busy too, so a start during another thread's stop is refused.
  if (r.state_ != RecordingState::Idle)
    return std::unexpected(StartRefused{RecorderError(ErrorKind::AlreadyRecording), std::move(sink)});
  // Nothing in these functions clears a recorded failure, so it blocks later starts as well.
  if (const RecorderError* failure = shared.failure.get())
    return std::unexpected(StartRefused{*failure, std::move(sink)});
  // Only an explicit Denied refuses the start; other consent answers let it go on. The denial is
  // recorded as a failure.
  if (r.backend_->consent_precheck() && r.backend_->microphone_consent() == MicConsent::Denied)
    return std::unexpected(StartRefused{
        set_failure(shared, mic_denied_error(make_recorder_error(shared, ErrorKind::PermissionDenied))),
        std::move(sink)});
  auto sent = r.delivery_.send(DeliveryCommand{DeliveryCommand::Start{std::move(sink)}, shared.now()});
  if (!sent) {
    // A failed send returns the undelivered command, and the sink is recovered from it.
    auto* start = std::get_if<DeliveryCommand::Start>(&sent.error().command);
    return std::unexpected(StartRefused{delivery_gone(shared), start ? std::move(start->sink) : nullptr});
  }
  // Changed only after the command was accepted, so a refused start leaves the recorder Idle.
  r.state_ = RecordingState::Recording;
  {
    std::lock_guard started(shared.recording_mutex);
    shared.recording_started_at = shared.now();
  }
  if (r.pause_when_idle_) (void)shared.device_commands.send(DeviceCommand{DeviceCommand::SetActive{true}});
  return {};
}

// Marks the state Stopping and then waits without the lock, so a second stop gets NotRecording at
// once instead of blocking behind the first.
std::expected<StopReply, RecorderError> recorder_stop(Recorder& r) {
  // The reply can only come from this very thread, so waiting here would run into the deadline.
  if (std::this_thread::get_id() == r.delivery_id_) {
    log::warn(kEngineTarget, "stop called from inside the sink; the recording continues");
    return std::unexpected(RecorderError(ErrorKind::StopFromSink));
  }
  {
    std::lock_guard lock(r.state_mutex_);
    if (r.state_ != RecordingState::Recording) return std::unexpected(RecorderError(ErrorKind::NotRecording));
    r.state_ = RecordingState::Stopping;
  }
  RecorderShared& shared = *r.shared_;
  check_suspend_gap(shared, r.timings_);

  // A placeholder; each branch below replaces it.
  std::expected<StopReply, RecorderError> result = std::unexpected(RecorderError(ErrorKind::Processing));
  const RecorderError* failure = shared.failure.get();
  // With a stalled sink on record, another wait would only use up the deadline again. Other
  // failures still go through Stop, because the delivery thread can return the sink and the
  // statistics with them.
  if (failure && failure->kind() == ErrorKind::SinkStalled) {
    result = std::unexpected(*failure);
  } else {
    auto [reply_tx, reply_rx] = ch::unbounded<StopReply>();
    if (!r.delivery_.send(DeliveryCommand{DeliveryCommand::Stop{std::move(reply_tx)}, shared.now()})) {
      result = std::unexpected(delivery_gone(shared));
    } else {
      auto reply = reply_rx.recv_for(r.timings_.stop_deadline);
      if (reply) {
        result = std::move(*reply);
      } else if (reply.error() == ch::RecvError::Closed) {
        // The reply channel closed unanswered; a failure already on record explains this better
        // than the general one.
        const RecorderError* recorded = shared.failure.get();
        result = std::unexpected(recorded ? *recorded : delivery_gone(shared));
      } else {
        RecorderError stalled = make_recorder_error(shared, ErrorKind::SinkStalled);
        stalled.set_detail(std::format("stop did not complete within {:.1f} s", secs(r.timings_.stop_deadline)));
        RecorderError recorded = set_failure(shared, stalled);
        // An earlier failure of another kind is what the caller gets, so the stall is logged here
        // or it would go unseen.
        if (recorded.kind() != ErrorKind::SinkStalled)
          log::error(kEngineTarget, "recording lost: {}", recorder_error_display(stalled));
        result = std::unexpected(std::move(recorded));
      }
    }
  }
  if (r.pause_when_idle_) (void)shared.device_commands.send(DeviceCommand{DeviceCommand::SetActive{false}});
  {
    // Must come before the return to Idle: a new start could otherwise set its own time and have
    // it erased here.
    std::lock_guard started(shared.recording_mutex);
    shared.recording_started_at.reset();
  }
  std::lock_guard lock(r.state_mutex_);
  r.state_ = RecordingState::Idle;
  return result;
}

std::expected<void, RecorderError> recorder_close(Recorder& r) {
  std::optional<Recorder::Threads> threads;
  {
    std::lock_guard lock(r.threads_mutex_);
    // Swapping the threads out under the lock makes one caller responsible for them; a later or
    // concurrent close finds nothing and returns success at once.
    threads.swap(r.threads_);
  }
  if (!threads) return {};
  (void)r.delivery_.send(DeliveryCommand{DeliveryCommand::Close{}, r.shared_->now()});
  (void)threads->device_commands.send(DeviceCommand{DeviceCommand::Release{}});

  // Kept until the end so that the delivery thread is still dealt with when the device thread
  // timed out.
  std::optional<RecorderError> timed_out;
  if (auto done = threads->device_done.recv_for(r.timings_.release_bound);
      !done && done.error() == ch::RecvError::Timeout) {
    RecorderError e = make_recorder_error(*r.shared_, ErrorKind::CloseTimedOut);
    e.set_detail(std::format("the platform did not release the stream within {:.1f} s",
                             secs(r.timings_.release_bound)));
    log::warn(kEngineTarget, "{}; the device thread is detached and the stream may stay open until the process exits",
              recorder_error_display(e));
    threads->device.detach();
    timed_out = std::move(e);
  } else {
    threads->device.join();
  }

  // A thread cannot join itself, so a close from inside the sink detaches it.
  if (std::this_thread::get_id() == r.delivery_id_) {
    log::debug(kEngineTarget, "closed from inside the sink; the delivery thread exits after it returns");
    threads->delivery.detach();
  } else if (auto done = threads->delivery_done.recv_for(r.timings_.delivery_join_bound);
             !done && done.error() == ch::RecvError::Timeout) {
    log::warn(kEngineTarget, "the delivery thread is still inside the sink; it is detached");
    threads->delivery.detach();
  } else {
    threads->delivery.join();
  }
  if (!timed_out) log::debug(kEngineTarget, "recorder closed");
  threads.reset();
  if (timed_out) return std::unexpected(std::move(*timed_out));
  return {};
}

// Returns quickly after an explicit close; otherwise it can block for about `release_bound` plus
// `delivery_join_bound`.
Recorder::~Recorder() {
  if (auto closed = recorder_close(*this); !closed)
    log::warn(kLibTarget, "closing the recorder on drop failed: {}", recorder_error_display(closed.error()));
}

std::expected<std::unique_ptr<Recorder>, RecorderError> recorder_open_for_app(RecorderConfig config) {
  FailureHandler print = [](RecorderError e) {
    std::fputs(std::format("microphone failed: {}\n", recorder_error_display(e)).c_str(), stderr);
  };
  return recorder_open(WasapiBackend::shared(), std::move(config), std::move(print), RecorderTimings::application());
}

}  // namespace tolvo_recorder
