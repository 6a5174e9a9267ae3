/*
 * Vets addresses before the desktop shell opens them, and routes model actions to services held in
 * the application's state. A web address has to survive rebuilt_allowed_url, and the shell
 * receives its rebuilt form, not the caller's text. Both ways of choosing a model first check that
 * it resolves to a path, then meet in switch_active_model, which stores the choice before it
 * starts the engine setup. Services are looked up anew on each call; a missing model manager
 * becomes an error text, while a missing transcription service is tolerated.
 */
#include "shell/actions.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "settings/changes.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::shell {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies the text out because curl allocates it and curl_free must release it. An absent part and
// a failed read both come back as nullopt.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

}  // namespace

std::optional<std::string> rebuilt_allowed_url(std::string_view address) {
  // Runs on the raw bytes before parsing. The unsigned type matters: as a signed char, 0xC3 would
  // be negative and fail the "<= 0x20" test. A NUL is refused here too, so c_str() below cannot
  // cut the address short.
  for (unsigned char c : address) {
    if (c == '\\' || c <= 0x20 || c == 0x7f) return std::nullopt;
  }
  if (!address.starts_with("https://")) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (part(url.get(), CURLUPART_SCHEME) != "https") return std::nullopt;
  // Without a default-port flag curl reports a port only when the address spells one out, so
  // ":443" is refused and no port passes.
  if (part(url.get(), CURLUPART_PORT)) return std::nullopt;
  // An empty user name passes, and the rebuilt address does not carry it.
  if (auto user = part(url.get(), CURLUPART_USER); user && !user->empty()) return std::nullopt;
  if (part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  auto host = part(url.get(), CURLUPART_HOST, CURLU_URLDECODE);
  if (!host) return std::nullopt;
  for (auto& c : *host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the parsed host is lowered, so web_host itself has to be in lower case to match.
  if (*host != web_host) return std::nullopt;

  std::string rebuilt = "https://" + *host + part(url.get(), CURLUPART_PATH).value_or("/");
  if (auto query = part(url.get(), CURLUPART_QUERY)) rebuilt += "?" + *query;
  if (auto fragment = part(url.get(), CURLUPART_FRAGMENT)) rebuilt += "#" + *fragment;
  return rebuilt;
}

bool is_allowed_url(std::string_view address) { return rebuilt_allowed_url(address).has_value(); }

std::expected<void, std::string> open_external_url(std::string_view address, platform::shell::Shell& shell) {
  std::optional<std::string> target;
  // The comparison is exact: with "?subject=x" appended the address falls to the https check and
  // is refused.
  if (address == "mailto:" + std::string(support_address)) {
    target = std::string(address);
  } else {
    target = rebuilt_allowed_url(address);
  }
  if (!target) return std::unexpected(std::string(kNotAllowlisted));
  if (!shell.open_url(*target)) return std::unexpected(std::string(kBrowserFailed));
  return {};
}

// The reference outlives the local pointer, so a registered shell must stay registered while the
// caller uses it.
platform::shell::Shell& shell_of(const desktop::AppHandle& app) {
  if (auto shell = app.find_state<platform::shell::Shell>()) return *shell;
  return platform::shell::real_shell();
}

std::expected<void, std::string> open_support(const desktop::AppHandle& app) {
  return open_external_url("mailto:" + std::string(support_address), shell_of(app));
}

std::expected<void, std::string> open_models_folder(const desktop::AppHandle& app) {
  auto models = app.find_state<ModelManager>();
  if (!models) return std::unexpected(std::string(kNoModelManager));
  return shell_of(app).open_folder(models->models_folder());
}

std::expected<void, std::string> cancel_model_download(const desktop::AppHandle& app, const std::string& model_id) {
  auto models = app.find_state<ModelManager>();
  if (!models) return std::unexpected(std::string(kNoModelManager));
  // An id that is not being downloaded is no error here; only a missing manager is.
  models->cancel_download(model_id);
  return {};
}

std::expected<void, std::string> set_active_model(const desktop::AppHandle& app, settings::SettingsStore& store,
                                                  const std::string& model_id) {
  auto models = app.find_state<ModelManager>();
  if (!models) return std::unexpected(std::string(kNoModelManager));
  if (!models->resolve_model_path(model_id)) return std::unexpected(std::string(kModelNotDownloaded));
  return switch_active_model(app, store, model_id);
}

std::expected<void, std::string> select_model_from_tray(const desktop::AppHandle& app, const std::string& model_id) {
  auto models = app.find_state<ModelManager>();
  if (!models) return std::unexpected(std::string(kNoModelManager));
  if (!models->resolve_model_path(model_id)) return std::unexpected(std::string(kModelNotDownloaded));
  auto store = app.require_state<settings::SettingsStore>();
  return switch_active_model(app, *store, model_id);
}

// Does not check that the model is downloaded; callers do that first. The busy check precedes the
// write, so a refused switch leaves the setting as it was, and a failed write starts no setup.
std::expected<void, std::string> switch_active_model(const desktop::AppHandle& app, settings::SettingsStore& store,
                                                     const std::string& model_id) {
  auto transcription = app.find_state<TranscriptionService>();
  if (transcription && transcription->busy()) return std::unexpected(std::string(kBusySwitch));
  auto stored = settings::store_selected_model(app, store, model_id);
  if (!stored) return std::unexpected(stored.error());
  if (transcription) transcription->spawn_engine_setup_thread();
  return {};
}

std::expected<std::shared_ptr<ModelManager>, std::string> create_model_manager(const desktop::AppHandle& app,
                                                                               const std::filesystem::path& folder,
                                                                               const ModelManagerFactory& factory) {
  // Calling an empty std::function would throw, so it is turned into an error result.
  if (!factory) return std::unexpected(std::string("no model catalog"));
  return factory(folder, events::model_event_sink(app));
}

std::string selected_model_setting(const desktop::AppHandle& app) {
  auto store = app.require_state<settings::SettingsStore>();
  return store->current().selected_model;
}

}  // namespace vocarin::shell
