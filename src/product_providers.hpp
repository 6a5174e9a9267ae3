// The neighbouring subsystems of the product: the one list of provider
// factories that the program and the command host run over.
#pragma once

#include <optional>

#include "lib/setup.hpp"
#include "paste/primitives.hpp"

namespace vocarin {

// Each subsystem that exists plugs its factory in here; an empty slot leaves
// its state unregistered.
Providers product_providers();

// The slots each module fills, from its own factories; tests assemble an
// application with some of them.
// The audio manager over the process-wide capture backend with the
// application's recorder bounds, the empty live slot, the mute state over
// the MMDevice layer, and the device watcher.
void add_audio_providers(Providers& providers);
// The built-in catalog with the HTTPS download.
void add_model_providers(Providers& providers);
// The `paste_state` and `clipboard` slots over `system` (the X11 layers
// when none is given).
void add_paste_providers(Providers& providers, std::optional<paste::PasteSystem> system = std::nullopt);
// The recognition service's slot.
void add_transcription_providers(Providers& providers);
// The overlay with the X11 window, screen and Pango measurer.
void add_overlay_providers(Providers& providers);
// The hotkeys over the X11 listener.
void add_shortcut_providers(Providers& providers);

}  // namespace vocarin
