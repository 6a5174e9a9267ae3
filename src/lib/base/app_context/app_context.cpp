/*
 * Assembles the configuration the desktop host starts from: the main window, the content policy,
 * the page's permissions, the updater settings and the assets. The remaining functions read the
 * updater settings back out. Each comes in two forms: one works on a JSON entry, the other looks
 * that entry up in a configuration and hands it on. A missing or wrongly typed setting gives an
 * empty or false answer instead of an exception.
 */
#include "lib/base/app_context/app_context.hpp"

#include <cstdint>
#include <vector>

namespace vocarin {

namespace build_settings {
// Both strings are turned into JSON values in build_app_context, so neither may be null.
const char* update_endpoint();
const char* update_pubkey();
std::vector<std::uint8_t> default_icon_png();
}  // namespace build_settings

namespace {

desktop::WindowSpec main_window() {
  desktop::WindowSpec w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Vocarin";
  w.width = 960;
  w.height = 680;
  w.min_width = 720;
  w.min_height = 520;
  w.center = true;
  // Together with visible = false this only describes the window; it is neither created nor shown
  // at the start.
  w.create_at_start = false;
  w.visible = false;
  w.resizable = w.maximizable = w.minimizable = w.closable = true;
  w.decorations = w.shadow = true;
  w.focus = w.focusable = true;
  w.fullscreen = w.maximized = w.transparent = false;
  w.always_on_top = w.always_on_bottom = w.visible_on_all_workspaces = false;
  w.skip_taskbar = false;
  w.content_protected = false;
  w.drag_drop = true;
  w.zoom_hotkeys = w.incognito = w.browser_extensions = false;
  w.javascript = true;
  w.autofill = true;
  w.use_https_scheme = false;
  w.title_bar_style = desktop::TitleBarStyle::visible;
  return w;
}

// The host fills in the loopback origins of its asset and IPC schemes.
std::vector<desktop::CspDirective> security_policy() {
  // Inline code is allowed for styles only; scripts must come from the page's own origin.
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:", "asset:", "http://asset.localhost"}},
      {"connect-src", {"ipc:", "http://ipc.localhost"}},
  };
}

// The page may use the event facility and the application's own commands,
// in window "main" and on local pages only.
desktop::PermissionGrant page_grant() {
  desktop::PermissionGrant g;
  g.identifier = "main-page";
  // Has to match the label set in main_window, otherwise the grant applies to no window.
  g.windows = {"main"};
  g.local_pages_only = true;
  g.allowed_operations = {"event:listen", "event:unlisten", "event:emit"};
  return g;
}

// The result may be null; the functions that take an entry check for that.
const nlohmann::json* updater_entry(const desktop::AppConfiguration& config) {
  return config.facility("updater");
}

}  // namespace

desktop::AppConfiguration build_app_context(desktop::AssetTable assets) {
  desktop::AppConfiguration c;
  c.product_name = "Vocarin";
  c.version = VOCARIN_VERSION;
  c.identifier = "app.vocarin.desktop";
  c.description = "Local speech-to-text for Windows";
  c.windows = {main_window()};
  c.csp = security_policy();
  // The key and the member names are the ones the readers below look up, so they must change
  // together. The endpoints form an array even for a single address, as update_policy_address
  // expects.
  c.facility_settings["updater"] = nlohmann::json{
      {"endpoints", nlohmann::json::array({build_settings::update_endpoint()})},
      {"pubkey", build_settings::update_pubkey()},
      {"windows", {{"installMode", "passive"}}},
  };
  c.grants = {page_grant()};
  c.development = {"http://localhost:1420", "../dist", {"icons/icon.ico"}};
  c.default_icon_png = build_settings::default_icon_png();
  c.assets = std::move(assets);
  return c;
}

// An empty string stands for an absent entry, an absent key and a key that is not a string alike.
std::string update_public_key(const nlohmann::json* entry) {
  if (!entry || !entry->is_object()) return {};
  auto it = entry->find("pubkey");
  if (it == entry->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string update_public_key(const desktop::AppConfiguration& config) {
  return update_public_key(updater_entry(config));
}

// Derives the policy address from the first endpoint alone by swapping its last part:
// "x/latest.json" becomes "x/policy.json". An address that ends differently, for instance with a
// query after the file name, gives nothing.
std::optional<std::string> update_policy_address(const nlohmann::json* entry) {
  if (!entry || !entry->is_object()) return std::nullopt;
  auto it = entry->find("endpoints");
  if (it == entry->end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return std::nullopt;
  std::string first = (*it)[0].get<std::string>();
  constexpr std::string_view tail = "latest.json";
  if (first.size() <= 10 || !first.ends_with(tail)) return std::nullopt;
  first.replace(first.size() - tail.size(), tail.size(), "policy.json");
  return first;
}

std::optional<std::string> update_policy_address(const desktop::AppConfiguration& config) {
  return update_policy_address(updater_entry(config));
}

// Only a JSON boolean true switches this on; the string "true" or a number counts as false.
// build_app_context does not set the member, so its configuration answers false.
bool insecure_transport_allowed(const nlohmann::json* entry) {
  if (!entry || !entry->is_object()) return false;
  auto it = entry->find("dangerousInsecureTransportProtocol");
  return it != entry->end() && it->is_boolean() && it->get<bool>();
}

bool insecure_transport_allowed(const desktop::AppConfiguration& config) {
  return insecure_transport_allowed(updater_entry(config));
}

}  // namespace vocarin
