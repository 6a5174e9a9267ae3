// The release manifest the update endpoint serves, and the RFC 3339
// date-time of its `pub_date`. Read by hand over nlohmann-json, since the
// manifest's rules (a `name` read as `version`, leading "v"s dropped, a bad
// date voiding the whole manifest) are its own.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "policy/semver.hpp"

namespace vocarin::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct Manifest {
  policy::SemVer version;
  std::optional<std::string> notes;
  std::optional<std::int64_t> pub_date;
  // Present: a per-platform manifest.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  // Without `platforms`, for every platform.
  PlatformEntry everywhere;
};

std::expected<Manifest, std::string> read_manifest(const nlohmann::json& json);

// "YYYY-MM-DDTHH:MM:SS", an optional fraction, then "Z" or "±HH:MM"; Unix
// seconds of the instant (fraction dropped).
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace vocarin::updater
