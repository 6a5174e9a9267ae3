// The model catalog's place in setup: the built-in catalog loaded, then the
// manager over the models folder that setup hands in, with the
// application's model event sink.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "models/catalog/catalog.hpp"
#include "shell/actions.hpp"
#include "models/manager/manager.hpp"

namespace vocarin::models {

// Where the catalog comes from, read each time a manager is made.
using CatalogSource = std::function<std::expected<Catalog, std::string>()>;

// The factory; `download` fills the models folder (none: this build
// downloads nothing), `catalog` gives the catalog (the built-in one unless
// a test hands in another). Either error, the catalog's or the folder's,
// is the factory's.
shell::ModelManagerFactory make_model_manager_factory(DownloadFile download = {},
                                                      CatalogSource catalog = load_builtin_catalog);


}  // namespace vocarin::models
