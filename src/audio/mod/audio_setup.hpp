// The audio side's places in setup: the manager over the process-wide
// capture backend with the application's recorder bounds, the empty live
// slot, the mute state over the MMDevice layer, and the device watcher.
#pragma once

#include "lib/setup.hpp"

namespace vocarin::audio {

void add_audio_providers(Providers& providers);

}  // namespace vocarin::audio
