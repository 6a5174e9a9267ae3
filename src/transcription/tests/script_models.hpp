// A model manager whose ids resolve to the files a test or benchmark names.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "models/manager/model_manager_iface.hpp"

namespace vocarin::transcription::testing {

// Only the two lookups by id give real answers, from the maps a test fills. Listing yields
// nothing, and the download and delete calls change nothing.
class ScriptModels final : public ModelManager {
 public:
  // Tests write to this map directly, without the lock, so entries belong here before a service on
  // other threads starts to look ids up.
  std::map<std::string, std::filesystem::path> files;
  std::vector<ModelInfo> list_models(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> resolve_model_path(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = files.find(id);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  void cancel_download(const std::string&) override {}
  const std::filesystem::path& models_folder() const override { return folder; }
  // Catalog entries by id: none unless the test names one.
  std::map<std::string, ModelCapabilities> catalog;
  std::optional<ModelCapabilities> catalog_capabilities(const std::string& id) const override {
    std::lock_guard lock(mutex);
    auto it = catalog.find(id);
    if (it == catalog.end()) return std::nullopt;
    return it->second;
  }
  // `done` runs on the calling thread before the method returns, here and in the three calls
  // below, so a caller must not hold a lock that its callback needs.
  void get_models(const desktop::AppHandle&,
                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) override {
    done(std::vector<ModelInfo>{});
  }
  void download_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void download_and_select_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  void delete_model(const desktop::AppHandle&, std::string, Done done) override { done({}); }
  // Mutable because the const catalog lookup locks it too.
  mutable std::mutex mutex;
  std::filesystem::path folder = "/nonexistent";
};

}  // namespace vocarin::transcription::testing
