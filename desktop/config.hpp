// The fixed description of a desktop application that the framework is
// built from: identity, windows, the page's security policy, facility
// settings, the page's permissions and the embedded page files.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/window.hpp"

namespace desktop {

// The embedded page files, each stored as one Brotli stream, looked up by
// exact key (the path from the page's origin, beginning with "/").
struct AssetTable {
  std::map<std::string, std::vector<std::uint8_t>> files;
  // Hash sources of scripts the host itself adds to every HTML page.
  std::vector<std::string> global_script_hashes;
  // Hash sources of inline scripts and styles, per HTML page.
  std::map<std::string, std::vector<std::string>> page_hashes;
};

// One directive of the content security policy with its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// What the page may call of the framework's own facilities.
struct PermissionGrant {
  std::string identifier;
  std::vector<std::string> windows;
  bool local_pages_only = true;
  // Operations as "facility:operation", for example "event:listen".
  std::vector<std::string> allowed_operations;
};

struct DevelopmentSettings {
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::vector<WindowSpec> windows;
  std::vector<CspDirective> csp;
  // Facility name -> its settings object.
  std::map<std::string, nlohmann::json> facility_settings;
  std::vector<PermissionGrant> grants;
  DevelopmentSettings development;
  std::vector<std::uint8_t> default_icon_png;
  AssetTable assets;

  const WindowSpec* window(std::string_view label) const {
    for (const auto& w : windows) {
      if (w.label == label) return &w;
    }
    return nullptr;
  }
  const nlohmann::json* facility(std::string_view name) const {
    auto it = facility_settings.find(std::string(name));
    return it == facility_settings.end() ? nullptr : &it->second;
  }
};

// "default-src 'self'; script-src 'self'": directives joined by "; ",
// sources by a single space.
std::string csp_text(const std::vector<CspDirective>& csp);

}  // namespace desktop
