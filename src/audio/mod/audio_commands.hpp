// What the settings window sees of the audio side: the microphone and
// output lists, the microphone test, the cue preview and the level; the
// device watcher with its change event; the mute switch of the recording
// command; and the audio side's places in setup.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "audio/manager/audio_manager.hpp"
#include "desktop/app.hpp"

namespace vocarin::audio {

// Command bodies as the front end's commands run them: the listing and the
// test complete on the runtime after a blocking task; the level is one
// atomic load.
void list_microphones_command(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done);
void test_microphone_command(const desktop::AppHandle& app, Completion<MicrophoneTest> done);
float get_audio_level(const desktop::AppHandle& app);

using DeviceListing =
    std::function<std::expected<std::vector<tolvo_recorder::DeviceInfo>, tolvo_recorder::RecorderError>()>;

struct WatcherOptions {
  std::chrono::milliseconds period{2000};
  // The process-wide capture backend's listing unless set.
  DeviceListing list;
};

// The (id, is_default) pairs in listed order.
using DeviceSnapshot = std::vector<std::pair<std::string, bool>>;
DeviceSnapshot device_snapshot(const std::vector<tolvo_recorder::DeviceInfo>& devices);

// Runs until the token is stopped (the application's watcher never is).
void device_watcher_thread(desktop::AppHandle app, WatcherOptions options, std::stop_token stop = {});
// Starts the watcher on an unnamed thread that is never joined; a thread
// that cannot be made stops the program with "failed to spawn thread".
void start_device_watcher(const desktop::AppHandle& app, WatcherOptions options = {});

// Mutes (flag set) or unmutes the default playback device for a recording.
void set_recording_mute(const desktop::AppHandle& app, bool mute);

// Registers the manager (as setup does, under its interface type).
void register_audio_manager(const desktop::AppHandle& app,
                            std::shared_ptr<AudioManagerImpl> manager = AudioManagerImpl::for_app());

}  // namespace vocarin::audio
