#pragma once
// Reading a `Settings` record from a parsed JSON value tree. The reader
// checks kinds and names only; ranges and empty values are normalisation's.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "settings/settings.hpp"

namespace vocarin::settings {

// An object of field names (missing fields take their defaults, unknown
// keys are ignored) or an array of at most 45 values in field order. The
// first bad value ends the read with its error text.
std::expected<Settings, std::string> settings_from_json_value(nlohmann::json value);

// The readers of the record's parts, for the record reader and its tests.
std::expected<ShortcutBindings, std::string> shortcut_bindings_from_json(const nlohmann::json& value);

}  // namespace vocarin::settings
