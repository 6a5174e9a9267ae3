/*
 * Feeds the blocks of a running recording to a streaming model on a worker thread and publishes
 * the text that comes back. start_live_worker gives the caller the sending end of a channel and
 * puts the thread, with the future of its result, into the application's live slot. The worker
 * runs until that channel closes. To end a recording, drop the sender first, then take the handle
 * from the slot and join it; a join with the sender still alive keeps waiting.
 */
#include "audio/live/live_audio.hpp"

#include <exception>

#include "audio/live/live_text_event.hpp"
#include "desktop/fatal.hpp"
#include "lib/base/events/typed_events.hpp"
#include "platform/log/log.hpp"
#include "settings/changes.hpp"

namespace vocarin::audio {

// The future gives its result once, so a handle can be joined only once.
std::expected<bool, std::string> LiveWorkerHandle::join() {
  if (thread_.joinable()) thread_.join();
  try {
    return result_.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("the live worker failed"));
  }
}

// A handle counts until it is taken, even if its thread has already ended.
bool LiveSlotImpl::occupied() const {
  std::lock_guard lock(mutex_);
  return handle_.has_value();
}

void LiveSlotImpl::store(LiveWorkerHandle handle) {
  // Declared outside the locked block, so the replaced handle is destroyed, and its thread
  // detached, after the mutex is released.
  std::optional<LiveWorkerHandle> old;
  {
    std::lock_guard lock(mutex_);
    old = std::move(handle_);
    handle_ = std::move(handle);
  }
}

std::optional<LiveWorkerHandle> LiveSlotImpl::take() {
  std::lock_guard lock(mutex_);
  std::optional<LiveWorkerHandle> out = std::move(handle_);
  // Moving from an optional leaves it engaged; without the reset, occupied() would stay true.
  handle_.reset();
  return out;
}

LiveSender start_live_worker(const desktop::AppHandle& app, std::optional<std::string> window_title) {
  auto service = app.find_state<TranscriptionService>();
  // An empty sender tells the caller that there is no live text; the slot is left untouched.
  if (!service || !service->selected_model_streams()) return {};
  auto slot = std::dynamic_pointer_cast<LiveSlotImpl>(app.require_state<vocarin::LiveSlot>());
  if (!slot) desktop::fatal("the managed LiveSlot cannot hold live workers");

  auto [tx, rx] = platform::channel::unbounded<LiveBlock>();
  std::promise<bool> promise;
  std::future<bool> result = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([rx = std::move(rx), app, title = std::move(window_title), service = std::move(service),
                          promise = std::move(promise)]() mutable {
      try {
        // An exception that left the thread function would end the process, so it travels through
        // the promise to join().
        promise.set_value(live_worker_thread(std::move(rx), std::move(app), std::move(title), std::move(service)));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    });
  } catch (const std::system_error&) {
    desktop::fatal("failed to spawn thread");
  }
  slot->store(LiveWorkerHandle(std::move(thread), std::move(result)));
  return std::move(tx);
}

std::optional<LiveWorkerHandle> live_slot_take(const desktop::AppHandle& app) {
  auto slot = std::dynamic_pointer_cast<LiveSlotImpl>(app.find_state<vocarin::LiveSlot>());
  if (!slot) return std::nullopt;
  return slot->take();
}

bool live_worker_thread(LiveReceiver blocks, desktop::AppHandle app, std::optional<std::string> window_title,
                        std::shared_ptr<TranscriptionService> service) {
  // True while the stream can still be fed and finished; it becomes the worker's result. A failed
  // preload leaves it false.
  bool active = false;
  if (service->preload_selected_model()) {
    // Without live text the overlay shows nothing unusual: the log says why.
    auto begun = service->live_stream_begin(std::move(window_title));
    active = begun.has_value();
    if (!begun) platform::log::warn(kLiveLogTarget, "live text: the stream did not start: {}", begun.error());
  }
  while (true) {
    auto first = blocks.recv();
    if (!first) break;
    // Everything that piled up since the last feed goes out in one call.
    LiveBlock samples = std::move(*first);
    while (auto more = blocks.try_recv()) samples.insert(samples.end(), more->begin(), more->end());
    // Without a stream the loop still receives and drops blocks, so the unbounded queue does not
    // grow until the sender closes.
    if (!active) continue;
    auto text = service->live_stream_feed(std::move(samples));
    if (!text) {
      active = false;
      continue;
    }
    // Settings are read anew after each feed, so a change of style takes effect during a
    // recording. The overlay comes before the event because the event moves the texts away.
    const settings::Settings current = settings::settings_snapshot(app);
    if (current.overlay_style == settings::OverlayStyle::live) {
      if (auto overlay = app.find_state<Overlay>())
        overlay->overlay_set_phase(app, OverlayPhase::recording, text->committed, text->tentative, std::nullopt, true);
    }
    (void)emit_live_text(app, std::move(text->committed), std::move(text->tentative));
  }
  return active;
}

std::expected<void, std::string> emit_live_text(const desktop::AppHandle& app, std::string committed,
                                                std::string tentative) {
  return events::emit(LiveTextEvent{std::move(committed), std::move(tentative)}, app);
}

}  // namespace vocarin::audio
