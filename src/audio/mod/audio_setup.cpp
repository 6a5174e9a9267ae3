/*
 * Fills the audio slots of the provider table with factories; the objects themselves come into
 * being only when setup calls them.
 */
#include "audio/mod/audio_setup.hpp"

#include "audio/live/live_audio.hpp"
#include "audio/manager/audio_manager.hpp"
#include "audio/mod/audio_commands.hpp"
#include "audio/mute/mute.hpp"

namespace vocarin::audio {

void add_audio_providers(Providers& providers) {
  providers.audio_manager = [](const desktop::AppHandle&) -> std::shared_ptr<vocarin::AudioManager> {
    return AudioManagerImpl::for_app();
  };
  providers.live_slot = [](const desktop::AppHandle&) -> std::shared_ptr<vocarin::LiveSlot> {
    return std::make_shared<LiveSlotImpl>();
  };
  // The state is built through the repair, so a mute left by a killed run is undone before a new
  // recording can mute.
  providers.restore_mute_marker = [](const std::filesystem::path& marker) -> std::shared_ptr<vocarin::MuteState> {
    return restore_mute_marker(std::make_unique<MmdeviceMuteControl>(), marker);
  };
  providers.start_device_watcher = [](const desktop::AppHandle& app) { start_device_watcher(app); };
}

}  // namespace vocarin::audio
