/*
 * Makes the factory that setup calls to get its model manager. Each call reads the catalog first
 * and creates the manager only if that worked.
 */
#include "models/mod/model_setup.hpp"

#include "models/download/download.hpp"

namespace vocarin::models {

shell::ModelManagerFactory make_model_manager_factory(DownloadFile download, CatalogSource source) {
  return [download = std::move(download), source = std::move(source)](
             const std::filesystem::path& folder,
             events::ModelEventSink sink) -> std::expected<std::shared_ptr<ModelManager>, std::string> {
    // An empty source falls back to the built-in catalog.
    auto catalog = source ? source() : load_builtin_catalog();
    if (!catalog) return std::unexpected(catalog.error());
    ManagerOptions options;
    // Copied, not moved: the factory can be called again and needs its own copy afterwards.
    options.download = download;
    auto manager = ModelManagerImpl::create(event_function(std::move(sink)), folder, std::move(*catalog),
                                            std::move(options));
    if (!manager) return std::unexpected(manager.error());
    return std::shared_ptr<ModelManager>(std::move(*manager));
  };
}


}  // namespace vocarin::models
