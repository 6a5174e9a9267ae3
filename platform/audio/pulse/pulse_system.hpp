// The audio layer over a PulseAudio server: sources that are not monitors
// are the capture endpoints, sinks the render endpoints, all active, each
// known by its name.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio/mmdevice.hpp"

namespace platform::audio::pulse {

// `server`: the server address; nothing uses the client library's default
// (PULSE_SERVER, then the user's daemon). The connection is made at the
// first call and re-made at the next call after it was lost.
std::shared_ptr<AudioSystem> make_pulse_system(std::optional<std::string> server = std::nullopt);

}  // namespace platform::audio::pulse
