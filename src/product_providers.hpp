// The neighbouring subsystems of the product: the one list of provider
// factories that the program and the command host run over.
#pragma once

#include "lib/setup.hpp"

namespace vocarin {

// Each subsystem that exists plugs its factory in here; an empty slot leaves
// its state unregistered.
Providers product_providers();

}  // namespace vocarin
