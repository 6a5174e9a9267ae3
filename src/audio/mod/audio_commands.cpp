/*
 * Connects the application's commands to the audio manager found in its managed state, and watches
 * for device changes. Listing and testing microphones report through a callback, while the level
 * is read directly. The watcher polls the listing, compares snapshots and, on a change, closes the
 * idle recorder before it emits the event. Without a manager, listing still works, the level reads
 * zero and the test answers with an error.
 */
#include "audio/mod/audio_commands.hpp"

#include <system_error>
#include <thread>

#include "audio/feedback/feedback.hpp"
#include "audio/mod/recording_events.hpp"
#include "audio/mute/mute.hpp"
#include "desktop/fatal.hpp"
#include "lib/base/events/typed_events.hpp"

namespace vocarin::audio {

namespace tr = tolvo_recorder;

void list_microphones_command(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done) {
  if (auto manager = audio_manager_of(app)) return manager->list_microphones(app, std::move(done));
  // The listing needs no manager: the process-wide backend serves it.
  run_blocking<std::vector<MicrophoneInfo>>(
      app,
      []() -> std::expected<std::vector<MicrophoneInfo>, std::string> {
        auto list = tr::list_input_devices();
        if (!list) return std::unexpected(tr::recorder_error_display(list.error()));
        return microphone_infos(*list);
      },
      std::move(done));
}

void test_microphone_command(const desktop::AppHandle& app, Completion<MicrophoneTest> done) {
  auto manager = audio_manager_of(app);
  if (!manager) {
    // Here the callback runs at once on the caller's thread, before this function returns.
    done(std::unexpected(std::string("Аудио недоступно")));
    return;
  }
  manager->test_microphone(app, std::move(done));
}

float get_audio_level(const desktop::AppHandle& app) {
  auto manager = app.find_state<vocarin::AudioManager>();
  return manager ? manager->level() : 0.0f;
}

// Names and channel counts are left out, so a renamed device is no change. Order matters: the same
// devices listed in another order are one.
DeviceSnapshot device_snapshot(const std::vector<tr::DeviceInfo>& devices) {
  DeviceSnapshot s;
  s.reserve(devices.size());
  for (const auto& d : devices) s.emplace_back(d.id, d.is_default);
  return s;
}

void device_watcher_thread(desktop::AppHandle app, WatcherOptions options, std::stop_token stop) {
  DeviceListing list = options.list ? std::move(options.list) : DeviceListing(tr::list_input_devices);
  std::optional<DeviceSnapshot> known;
  // If this first listing fails there is no baseline, and the first listing that succeeds counts
  // as a change.
  if (auto first = list()) known = device_snapshot(*first);
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex);
      // The predicate stays false, so the wait ends on the period or a stop request; the mutex is
      // there for the wait alone and guards no data.
      wake.wait_for(lock, stop, options.period, [] { return false; });
    }
    if (stop.stop_requested()) break;
    auto listed = list();
    // A failed listing keeps the last good snapshot, so a passing error is not reported as a
    // change.
    if (!listed) continue;
    DeviceSnapshot now = device_snapshot(*listed);
    if (known && *known == now) continue;
    known = std::move(now);
    // Closed before the event goes out, so the next recording opens its device afresh. A running
    // recording is left alone.
    if (auto manager = app.find_state<vocarin::AudioManager>()) manager->close_idle_recorder();
    (void)events::emit(MicrophonesChangedEvent{}, app);
  }
}

void start_device_watcher(const desktop::AppHandle& app, WatcherOptions options) {
  try {
    std::thread([app, options = std::move(options)]() mutable {
      // No token is passed, and a default one can never be stopped, so the loop lasts as long as
      // the program.
      desktop::run_guarded([&] { device_watcher_thread(app, std::move(options)); });
    }).detach();
  } catch (const std::system_error&) {
    desktop::fatal("failed to spawn thread");
  }
}

void set_recording_mute(const desktop::AppHandle& app, bool mute) {
  auto state = app.find_state<vocarin::MuteState>();
  if (!state) return;
  if (!mute) {
    state->unmute_after_recording();
    return;
  }
  state->mute_for_recording();
}

void register_audio_manager(const desktop::AppHandle& app, std::shared_ptr<AudioManagerImpl> manager) {
  // The explicit interface type is the lookup key: find_state<vocarin::AudioManager> above relies
  // on it.
  app.register_state<vocarin::AudioManager>(std::move(manager));
}

}  // namespace vocarin::audio
