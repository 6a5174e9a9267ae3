// The model catalog's place in setup: the built-in catalog loaded, then the
// manager over the models folder that setup hands in, with the
// application's model event sink.
#pragma once

#include "lib/setup.hpp"
#include "models/manager/manager.hpp"

namespace vocarin::models {

// The factory; `download` fills the models folder (none: this build
// downloads nothing). Either error, the catalog's or the folder's, is the
// factory's.
shell::ModelManagerFactory make_model_manager_factory(DownloadFile download = {});

// The product's: the built-in catalog with the HTTPS download.
void add_model_providers(Providers& providers);

}  // namespace vocarin::models
