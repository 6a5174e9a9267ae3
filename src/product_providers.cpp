#include "product_providers.hpp"

#include "audio/mod/audio_setup.hpp"
#include "engine/devices/compute_devices.hpp"
#include "models/mod/model_setup.hpp"
#include "overlay/overlay_service.hpp"
#include "paste/state.hpp"
#include "policy/policy_state.hpp"
#include "shortcuts/service.hpp"
#include "transcription/service.hpp"

namespace vocarin {

Providers product_providers() {
  Providers providers;
  audio::add_audio_providers(providers);
  models::add_model_providers(providers);
  paste::add_paste_providers(providers);
  transcription::add_transcription_providers(providers);
  providers.load_policy_state = [](const std::filesystem::path& file, const std::string& key,
                                   const std::string& version) -> std::shared_ptr<PolicyState> {
    return policy::load_policy_state(file, key, version, policy::this_build(version));
  };
  providers.compute_devices = [](const desktop::AppHandle&) { return devices::make_compute_devices(); };
  overlay::add_overlay_providers(providers);
  shortcuts::add_shortcut_providers(providers);
  return providers;
}

}  // namespace vocarin
