/*
 * Supplies the default records, a copy, the JSON text and the language subtag for the settings
 * types.
 */
#include "settings/settings.hpp"

#include "text/unicode/unicode.hpp"

namespace vocarin::settings {

ShortcutBindings ShortcutBindings::defaults() {
  // The values follow member order: transcribe, cancel, undo, repeat.
  return ShortcutBindings{"F9", "Escape", "ctrl+alt+z", "ctrl+alt+y"};
}

Settings Settings::defaults() { return Settings{}; }

Settings clone_settings(const Settings& settings) { return settings; }

std::string serialize_settings(const Settings& settings) { return wire::write(settings); }

std::string primary_language_subtag(std::string_view tag) {
  std::string lower = lower_case_key(tag);
  // Without a separator the whole tag is kept: "EN" gives "en".
  const auto cut = lower.find_first_of("_-");
  if (cut != std::string::npos) lower.resize(cut);
  return lower;
}

}  // namespace vocarin::settings
