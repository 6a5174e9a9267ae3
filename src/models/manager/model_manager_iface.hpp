// What the application core needs of the model catalog and downloads.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "models/catalog/model_capabilities.hpp"
#include "models/manager/model_records.hpp"

namespace vocarin {

class ModelManager {
 public:
  virtual ~ModelManager() = default;
  // Catalog models in catalog order, then custom ones.
  virtual std::vector<ModelInfo> list_models(const std::string& selected_model) = 0;
  // Path of a ready model file.
  virtual std::optional<std::filesystem::path> resolve_model_path(const std::string& model_id) = 0;
  virtual void cancel_download(const std::string& model_id) = 0;
  virtual const std::filesystem::path& models_folder() const = 0;
  // Capabilities of the catalog entry with this id; none for custom or
  // unknown ids. Reads no file.
  virtual std::optional<ModelCapabilities> catalog_capabilities(const std::string& model_id) const = 0;

  // Bodies of the model commands; they complete on the runtime.
  using Done = std::function<void(std::expected<void, std::string>)>;
  virtual void get_models(const desktop::AppHandle& app,
                          std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) = 0;
  virtual void download_model(const desktop::AppHandle& app, std::string model_id, Done done) = 0;
  virtual void download_and_select_model(const desktop::AppHandle& app, std::string model_id, Done done) = 0;
  virtual void delete_model(const desktop::AppHandle& app, std::string model_id, Done done) = 0;
};

}  // namespace vocarin
