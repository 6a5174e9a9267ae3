/*
 * Fills a Providers table with the functions that build the program's services. product_providers
 * calls the add_ functions and sets the remaining members itself; each member is set once and none
 * is read back, so the order of these steps is free. The lambdas create their services when they
 * are called, while the model catalog factory is made as the table is filled.
 */
#include "product_providers.hpp"

#include "audio/live/live_audio.hpp"
#include "audio/manager/audio_manager.hpp"
#include "audio/mod/audio_commands.hpp"
#include "audio/mute/mute.hpp"
#include "engine/devices/compute_devices.hpp"
#include "models/download/download.hpp"
#include "models/mod/model_setup.hpp"
#include "overlay/overlay_service.hpp"
#include "paste/state.hpp"
#include "policy/policy_state.hpp"
#include "shortcuts/service.hpp"
#include "transcription/service.hpp"
#include "updater/update_service.hpp"

namespace vocarin {

void add_audio_providers(Providers& providers) {
  providers.audio_manager = [](const desktop::AppHandle&) -> std::shared_ptr<vocarin::AudioManager> {
    return audio::AudioManagerImpl::for_app();
  };
  providers.live_slot = [](const desktop::AppHandle&) -> std::shared_ptr<vocarin::LiveSlot> {
    return std::make_shared<audio::LiveSlotImpl>();
  };
  providers.restore_mute_marker = [](const std::filesystem::path& marker) -> std::shared_ptr<vocarin::MuteState> {
    return audio::restore_mute_marker(std::make_unique<audio::MmdeviceMuteControl>(), marker);
  };
  // Storing the lambda starts nothing; the watcher starts when the caller invokes it.
  providers.start_device_watcher = [](const desktop::AppHandle& app) { audio::start_device_watcher(app); };
}

void add_model_providers(Providers& providers) {
  // make_download_file() runs now, while the table is filled, and its result goes into the factory
  // stored here.
  providers.model_catalog = models::make_model_manager_factory(models::make_download_file());
}


// A system given by the caller is used as it is; an empty one is replaced by the X11 system at the
// first resolve.
void add_paste_providers(Providers& providers, std::optional<paste::PasteSystem> system) {
  // The X11 layers open their connections on first use, so a program
  // without a display still starts.
  auto shared = std::make_shared<std::optional<paste::PasteSystem>>(std::move(system));
  // Both callbacks hold copies of this lambda, and the shared_ptr makes those copies see one
  // optional: whichever runs first creates the system and the other finds it. Capturing the
  // optional itself would give each callback its own. The return type is deduced as a value, so
  // each caller gets a copy.
  auto resolve = [shared] {
    if (!*shared) *shared = paste::x11_paste_system();
    return **shared;
  };
  providers.paste_state = [resolve](const desktop::AppHandle&) {
    return std::shared_ptr<PasteState>(std::make_shared<paste::PasteStateImpl>(resolve()));
  };
  providers.clipboard = [resolve](const desktop::AppHandle&) {
    return std::shared_ptr<Clipboard>(std::make_shared<paste::ClipboardImpl>(resolve()));
  };
}


void add_transcription_providers(Providers& providers) {
  providers.create_transcription_service = [](const desktop::AppHandle& app, std::shared_ptr<ModelManager> models,
                                              std::function<settings::Settings()> settings_reader) {
    // Both arguments arrive by value and are moved on, so the lambda keeps no hold on them.
    return transcription::create_transcription_service(app, std::move(models), std::move(settings_reader));
  };
}


void add_overlay_providers(Providers& providers) {
  providers.overlay = [](const desktop::AppHandle&) -> std::shared_ptr<Overlay> {
    return overlay::OverlayService::create(overlay::OverlayService::Parts{platform::windows::overlay::make_x11_overlay_window_backend(),
                                                        platform::windows::monitors::make_x11_screen_info(),
                                                        overlay::make_pango_text_measurer(), nullptr});
  };
}


void add_shortcut_providers(Providers& providers) {
  providers.start_shortcuts = [](const desktop::AppHandle& app,
                                 const settings::Settings& snapshot) -> std::shared_ptr<vocarin::ShortcutService> {
    return shortcuts::start_shortcuts(app, snapshot.bindings, shortcuts::ShortcutOptions{});
  };
}

Providers product_providers() {
  Providers providers;
  add_audio_providers(providers);
  add_model_providers(providers);
  add_paste_providers(providers);
  add_transcription_providers(providers);
  providers.load_policy_state = [](const std::filesystem::path& file, const std::string& key,
                                   const std::string& version) -> std::shared_ptr<PolicyState> {
    // The same version goes in twice, directly and through this_build, so the two cannot disagree.
    return policy::load_policy_state(file, key, version, policy::this_build(version));
  };
  providers.compute_devices = [](const desktop::AppHandle&) { return devices::make_compute_devices(); };
  add_overlay_providers(providers);
  providers.update_service = [](const desktop::AppHandle&) -> std::shared_ptr<UpdateService> {
    return std::make_shared<updater::UpdateServiceImpl>();
  };
  add_shortcut_providers(providers);
  return providers;
}

}  // namespace vocarin
