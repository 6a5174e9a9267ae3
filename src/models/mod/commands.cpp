/*
 * Turns a model command into a single answer given through `done`. Disk and engine work is packed
 * into one `run_blocking` task whose returned `expected` goes to `done`, so steps within a task
 * run strictly in order and the first error ends it. Both download commands share one path and
 * differ only in the follow-up step they hand over. The tasks capture the app handle and the
 * shared manager by value, because they may run after the command function has returned.
 */
#include "models/mod/commands.hpp"

#include "desktop/ipc.hpp"
#include "lib/base/run_blocking.hpp"
#include "models/manager/manager.hpp"
#include "settings/store.hpp"
#include "shell/actions.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::models {

namespace {

// The service name of the missing-service answer while this build has no
// downloads.
constexpr std::string_view kDownloader = "Downloader";

// Runs the download as one blocking task, then `after` on the same task.
void run_download(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager, std::string command,
                  std::string model_id, std::function<std::expected<void, std::string>()> after, Answer done) {
  // An empty download function is answered at once, before any task is queued; `command` is needed
  // only for this message.
  if (!manager->download_file()) {
    done(std::unexpected(desktop::not_managed_error(command, kDownloader)));
    return;
  }
  run_blocking<void>(
      app,
      [app, manager = std::move(manager), model_id = std::move(model_id),
       after = std::move(after)]() -> std::expected<void, std::string> {
        // `after` runs only when the download succeeded. An empty `after`, as the plain download
        // passes, makes that success the answer.
        if (auto downloaded = manager->download_file()(app, *manager, model_id); !downloaded) return downloaded;
        return after ? after() : std::expected<void, std::string>{};
      },
      std::move(done));
}

}  // namespace

void get_models_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                        std::function<void(std::expected<std::vector<ModelInfo>, std::string>)> done) {
  // The selection is read before the task is queued, so the list marks the model selected when the
  // command came in, not one chosen while it waits.
  std::string selected = shell::selected_model_setting(app);
  run_blocking<std::vector<ModelInfo>>(
      app,
      [manager = std::move(manager), selected = std::move(selected)]()
          -> std::expected<std::vector<ModelInfo>, std::string> { return manager->list_models(selected); },
      std::move(done));
}

void download_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                            std::string model_id, Answer done) {
  run_download(app, std::move(manager), "download_model", std::move(model_id), {}, std::move(done));
}

void download_and_select_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                                       std::string model_id, Answer done) {
  // `model_id` is copied here because the same id is passed on to `run_download` below.
  auto select = [app, model_id]() -> std::expected<void, std::string> {
    // The manager registered now, as the selection commands see it.
    auto models = app.find_state<ModelManager>();
    if (!models) return std::unexpected(std::string(shell::kNoModelManager));
    // A cancelled download leaves no finished file, and lands here too.
    if (!models->resolve_model_path(model_id)) return std::unexpected(std::string(shell::kModelNotDownloaded));
    auto store = app.require_state<settings::SettingsStore>();
    // A refused switch becomes the command's answer, yet the downloaded file stays on disk.
    return shell::switch_active_model(app, *store, model_id);
  };
  run_download(app, std::move(manager), "download_and_select_model", model_id, std::move(select),
               std::move(done));
}

void delete_model_command(const desktop::AppHandle& app, std::shared_ptr<ModelManagerImpl> manager,
                          std::string model_id, Answer done) {
  run_blocking<void>(
      app,
      [app, manager = std::move(manager), model_id = std::move(model_id)]() -> std::expected<void, std::string> {
        // The engine lets go of the model first; a running recognition
        // refuses, and then nothing is deleted.
        if (auto engine = app.find_state<TranscriptionService>()) {
          const EngineStatus status = engine->engine_status();
          // A transcribing engine holds its model just as a loaded one does. In other states, or
          // with another model's id, the unload is skipped and deletion goes ahead.
          const bool holds = status.state == EngineState::loaded || status.state == EngineState::transcribing;
          if (holds && status.model_id == model_id) {
            if (auto unloaded = engine->unload_engine_checked(); !unloaded) return unloaded;
          }
        }
        if (auto deleted = manager->delete_model_file(model_id); !deleted) return deleted;
        // Reached only after a successful delete, so a refused one keeps the selection. The empty
        // id selects no model.
        if (shell::selected_model_setting(app) == model_id) {
          auto store = app.require_state<settings::SettingsStore>();
          return shell::switch_active_model(app, *store, "");
        }
        return {};
      },
      std::move(done));
}

}  // namespace vocarin::models
