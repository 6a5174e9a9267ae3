// The model manager: owns the models folder and combines the built-in
// catalog, the files on disk and the in-memory download states into the
// model list; resolves model ids to files, deletes models, cancels
// downloads and sends every model event.
//
// Model ids are a catalog id, or "custom:" followed by the name of a file
// in models/custom.
//
// Folder layout:
//   models/<filename>          finished file of a catalog model
//   models/<filename>.partial  its download in progress or left behind
//   models/custom/<name>       the user's own model files
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "desktop/app.hpp"
#include "shell/model_event_sink.hpp"
#include "models/catalog/catalog.hpp"
#include "models/manager/cancel_token.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "models/manager/model_records.hpp"
#include "platform/files/files.hpp"

namespace vocarin::models {

inline constexpr std::string_view kCustomPrefix = "custom:";
inline constexpr std::string_view kCustomDescription = "Пользовательская модель: не проверена приложением.";
inline constexpr std::string_view kDownloadRunning = "Модель сейчас скачивается: сначала отмените загрузку.";
inline constexpr std::string_view kModelNotFound = "Модель не найдена";
inline constexpr std::string_view kUnknownModel = "Неизвестная модель";
inline constexpr std::string_view kRemoveFailed = "Не удалось удалить файл: ";

// Transient state of one model's download; none when no download runs or
// failed.
struct DownloadState {
  enum class Kind { Downloading, Verifying, Failed };
  Kind kind = Kind::Downloading;
  std::string error;  // Failed only

  static DownloadState Downloading() { return {Kind::Downloading, {}}; }
  static DownloadState Verifying() { return {Kind::Verifying, {}}; }
  static DownloadState Failed(std::string error) { return {Kind::Failed, std::move(error)}; }
  friend bool operator==(const DownloadState&, const DownloadState&) = default;
};

// What the manager hands to its event function.
using ModelEvent = std::variant<ModelDownloadProgressEvent, ModelStateEvent>;
using EventFunction = std::function<void(const ModelEvent&)>;

// A progress report of a download, in exact byte counts.
struct DownloadProgress {
  std::optional<double> bytes_per_sec;  // none while no rate is known
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0;

  // downloaded ÷ total × 100, 0 when total is 0.
  static DownloadProgress of(std::string model_id, std::uint64_t downloaded, std::uint64_t total,
                             std::optional<double> bytes_per_sec);
};

// What a report of the download task means.
struct DownloadPhase {
  enum class Kind { Progress, Verifying, Downloading };
  Kind kind = Kind::Progress;
  DownloadProgress progress;  // Progress only

  static DownloadPhase Progress(DownloadProgress progress) { return {Kind::Progress, std::move(progress)}; }
  static DownloadPhase Verifying() { return {Kind::Verifying, {}}; }
  static DownloadPhase Downloading() { return {Kind::Downloading, {}}; }
};

class ModelManagerImpl;

// Downloads the file of one catalog model (registering its token, reporting
// through the manager); an error text on failure, success also when the
// download was cancelled. Runs as one blocking task.
using DownloadFile =
    std::function<std::expected<void, std::string>(const desktop::AppHandle&, ModelManagerImpl&, const std::string& id)>;

struct ManagerOptions {
  platform::files::FileSystem* files = &platform::files::real_files();
  // Empty: this build downloads nothing, and the download commands say the
  // service is missing.
  DownloadFile download;
};

class ModelManagerImpl final : public ModelManager, public std::enable_shared_from_this<ModelManagerImpl> {
 public:
  // Creates models/custom (and the models folder); its failure is the
  // system's error text, unchanged.
  static std::expected<std::shared_ptr<ModelManagerImpl>, std::string> create(EventFunction events,
                                                                              std::filesystem::path models_dir,
                                                                              Catalog catalog,
                                                                              ManagerOptions options = {});

  // ModelManager
  std::vector<ModelInfo> list_models(const std::string& selected_model) override;
  std::optional<std::filesystem::path> resolve_model_path(const std::string& model_id) override;
  void cancel_download(const std::string& model_id) override;
  const std::filesystem::path& models_folder() const override { return models_dir_; }
  std::optional<ModelCapabilities> catalog_capabilities(const std::string& model_id) const override;
  void get_models(const desktop::AppHandle& app,
                  std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) override;
  void download_model(const desktop::AppHandle& app, std::string model_id, Done done) override;
  void download_and_select_model(const desktop::AppHandle& app, std::string model_id, Done done) override;
  void delete_model(const desktop::AppHandle& app, std::string model_id, Done done) override;

  const Catalog& catalog() const { return catalog_; }
  platform::files::FileSystem& files() const { return files_; }
  const DownloadFile& download_file() const { return download_; }

  // Base delay of the download retry back-off; 1 s.
  std::chrono::nanoseconds retry_delay() const { return std::chrono::nanoseconds(retry_delay_ns_.load()); }
  void set_retry_delay(std::chrono::nanoseconds delay) { retry_delay_ns_.store(delay.count()); }

  // models/<filename> exists (links followed) with exactly `size_bytes`.
  bool is_model_file_ready(const CatalogModel& model);

  // Stores the state for the id, or removes it when none.
  void set_download_state(const std::string& model_id, std::optional<DownloadState> state);
  std::optional<DownloadState> download_state(const std::string& model_id) const;

  // Progress: a progress event, state untouched. Verifying: the state and a
  // verifying event. Downloading: the state, no event.
  void report_download(const std::string& model_id, const DownloadPhase& phase);
  // A state event; the state map is not touched.
  void emit_model_state(const std::string& model_id, ModelEventKind kind, std::optional<std::string> error);
  // The Failed state and a failed event; returns the text.
  std::string fail_download(const std::string& model_id, std::string error);

  // Refuses while a download is registered; otherwise removes the model's
  // files, clears its state and sends deleted.
  std::expected<void, std::string> delete_model_file(const std::string& model_id);

  // Registers the token of a starting download unless one is registered
  // for the id (checked and stored under one hold of the lock); false when
  // one was.
  bool register_download_token(const std::string& model_id, CancelToken token);
  void remove_download_token(const std::string& model_id);
  bool is_downloading(const std::string& model_id) const;

 private:
  ModelManagerImpl(EventFunction events, std::filesystem::path models_dir, Catalog catalog, ManagerOptions options);

  void send(const ModelEvent& event) const;
  ModelInfo catalog_info(const CatalogModel& model, const std::unordered_map<std::string, DownloadState>& states,
                         const std::string& selected);

  const std::filesystem::path models_dir_;
  const std::filesystem::path custom_dir_;
  const Catalog catalog_;
  const EventFunction events_;
  platform::files::FileSystem& files_;
  const DownloadFile download_;
  std::atomic<std::int64_t> retry_delay_ns_;

  // Never held together, nor while touching files or sending events.
  mutable std::mutex states_mutex_;
  std::unordered_map<std::string, DownloadState> download_states_;
  mutable std::mutex tokens_mutex_;
  std::unordered_map<std::string, CancelToken> download_tokens_;
};

// The id of a custom model file (a name that is not valid UTF-8 gets the
// replacement character, and such an id never resolves).
std::string custom_model_id(std::string_view file_name);

// The event function over the application's sink.
EventFunction event_function(events::ModelEventSink sink);

}  // namespace vocarin::models
