#include "product_providers.hpp"

#include "audio/mod/audio_setup.hpp"
#include "engine/devices/compute_devices.hpp"
#include "models/mod/model_setup.hpp"
#include "paste/state.hpp"
#include "transcription/service.hpp"

namespace vocarin {

Providers product_providers() {
  Providers providers;
  audio::add_audio_providers(providers);
  models::add_model_providers(providers);
  paste::add_paste_providers(providers);
  transcription::add_transcription_providers(providers);
  providers.compute_devices = [](const desktop::AppHandle&) { return devices::make_compute_devices(); };
  // The overlay (overlay::add_overlay_providers) joins once its phase and
  // timer logic is proven by its tests.
  return providers;
}

}  // namespace vocarin
