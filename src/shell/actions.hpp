// Actions that reach outside the program or change the dictation model,
// shared by the tray and the front-end commands.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "shell/model_event_sink.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "platform/shell/shell.hpp"
#include "settings/store.hpp"

namespace vocarin::shell {

inline constexpr std::string_view web_host = VOCARIN_WEB_HOST;
inline constexpr std::string_view support_address = VOCARIN_SUPPORT_EMAIL;

inline constexpr std::string_view kNoModelManager = "Менеджер моделей недоступен";
inline constexpr std::string_view kModelNotDownloaded = "Модель не скачана";
inline constexpr std::string_view kBusySwitch = "Идёт запись или распознавание: смените модель после его завершения.";
inline constexpr std::string_view kNotAllowlisted = "URL is not allowlisted";
inline constexpr std::string_view kBrowserFailed = "could not open system browser";

// An https address on the product's web host: parsed strictly, with no
// backslash, white space or control character anywhere, no port (not even
// ":443"), no user name or password; the host compared percent-decoded and
// in lower case.
bool is_allowed_url(std::string_view address);

// The allowed address rebuilt from its parsed parts (what is handed to the
// shell); nothing when it is not allowed.
std::optional<std::string> rebuilt_allowed_url(std::string_view address);

// Opens an allowed address, or exactly "mailto:" + the support address.
std::expected<void, std::string> open_external_url(std::string_view address,
                                                   platform::shell::Shell& shell = platform::shell::real_shell());

// The shell the application uses: managed `platform::shell::Shell` when
// registered (tests), the desktop's otherwise.
platform::shell::Shell& shell_of(const desktop::AppHandle& app);

// Command bodies.
std::expected<void, std::string> open_support(const desktop::AppHandle& app);
std::expected<void, std::string> open_models_folder(const desktop::AppHandle& app);
std::expected<void, std::string> cancel_model_download(const desktop::AppHandle& app, const std::string& model_id);
std::expected<void, std::string> set_active_model(const desktop::AppHandle& app, settings::SettingsStore& store,
                                                  const std::string& model_id);

std::expected<void, std::string> select_model_from_tray(const desktop::AppHandle& app, const std::string& model_id);
std::expected<void, std::string> switch_active_model(const desktop::AppHandle& app, settings::SettingsStore& store,
                                                     const std::string& model_id);

// The model catalog's factory: builds the manager over a models folder with
// the event sink (loading the built-in catalog on the way).
using ModelManagerFactory = std::function<std::expected<std::shared_ptr<ModelManager>, std::string>(
    const std::filesystem::path& folder, events::ModelEventSink sink)>;

std::expected<std::shared_ptr<ModelManager>, std::string> create_model_manager(const desktop::AppHandle& app,
                                                                               const std::filesystem::path& folder,
                                                                               const ModelManagerFactory& factory);

// The selected model id of the current settings (empty without a store).
std::string selected_model_setting(const desktop::AppHandle& app);

}  // namespace vocarin::shell
