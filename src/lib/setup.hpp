// Application setup: every long-lived object created in its fixed order,
// registered as managed state, and the background work started. Each
// neighbouring subsystem is reached through one optional factory in
// `Providers`, filled by the composition root; a step whose factory is
// absent registers nothing and starts nothing, and every reader of that
// state already copes with its absence.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "audio/manager/audio_manager_iface.hpp"
#include "desktop/app.hpp"
#include "engine/devices/compute_devices_iface.hpp"
#include "lib/base/events/typed_events.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "policy/policy_state_iface.hpp"
#include "settings/settings.hpp"
#include "shell/actions.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"
#include "updater/update_service_iface.hpp"

namespace vocarin {

struct Providers {
  // Step 2: the stored update policy ("update-policy.json", the public key
  // text, the running version); never fails.
  std::function<std::shared_ptr<PolicyState>(const std::filesystem::path& policy_file,
                                             const std::string& public_key, const std::string& version)>
      load_policy_state;
  // Step 4: the audio state, no recorder open.
  std::function<std::shared_ptr<AudioManager>(const desktop::AppHandle&)> audio_manager;
  // Step 5: the insertion state, and the clipboard it and the history use.
  std::function<std::shared_ptr<PasteState>(const desktop::AppHandle&)> paste_state;
  std::function<std::shared_ptr<Clipboard>(const desktop::AppHandle&)> clipboard;
  // Step 7: the empty live-text slot.
  std::function<std::shared_ptr<LiveSlot>(const desktop::AppHandle&)> live_slot;
  // Step 8: repairs a mute left by an earlier run ("mute.marker"); never fails.
  std::function<std::shared_ptr<MuteState>(const std::filesystem::path& marker)> restore_mute_marker;
  // Step 9: the model catalog's manager over "models".
  shell::ModelManagerFactory model_catalog;
  // Step 10: the compute-device listing, then the engine record (the model
  // manager may be null when no catalog is plugged in). Setup starts the
  // unload guard and the engine setup threads of the record it gets.
  std::function<std::shared_ptr<ComputeDevices>(const desktop::AppHandle&)> compute_devices;
  std::function<std::expected<std::shared_ptr<TranscriptionService>, std::string>(
      const desktop::AppHandle&, std::shared_ptr<ModelManager>, std::function<settings::Settings()> settings_reader)>
      create_transcription_service;
  // Step 11: the hotkeys from a settings snapshot; never fails (a hotkey
  // failure is kept in the service).
  std::function<std::shared_ptr<ShortcutService>(const desktop::AppHandle&, const settings::Settings&)>
      start_shortcuts;
  // Step 12: starts the input-device watcher; returns at once.
  std::function<void(const desktop::AppHandle&)> start_device_watcher;
  // Step 13: the recording overlay, which setup then puts at rest.
  std::function<std::shared_ptr<Overlay>(const desktop::AppHandle&)> overlay;
  // Steps 16 and 17: the updater, whose background task (and, with
  // "--update-now", immediate install) setup starts.
  std::function<std::shared_ptr<UpdateService>(const desktop::AppHandle&)> update_service;
};

// The setup hook: the eighteen steps in order; the first failure is the
// error, and nothing after it runs.
std::expected<void, std::string> setup_app(const desktop::AppHandle& app, const events::EventRegistryHandle& events,
                                           const Providers& providers);

}  // namespace vocarin
