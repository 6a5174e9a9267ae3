#pragma once
// Normalisation: every record passes through `normalize_settings` before it
// is stored, saved or acted on. It never refuses a record; out-of-range,
// empty or malformed values are replaced, and the three user lists are
// trimmed, cut, and freed of empty and duplicate entries.

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.hpp"

namespace vocarin::settings {

inline constexpr uint32_t kSchemaVersion = 1;
inline constexpr uint32_t kHistoryLimitCeiling = 1000;
inline constexpr uint32_t kTypingWpmMin = 10;
inline constexpr uint32_t kTypingWpmMax = 200;
inline constexpr uint32_t kHoldThresholdMin = 150;
inline constexpr uint32_t kHoldThresholdMax = 1000;
inline constexpr std::size_t kWordLength = 100;
inline constexpr std::size_t kRuleSideLength = 200;
inline constexpr std::size_t kTriggerLength = 60;
inline constexpr std::size_t kSnippetTextLength = 5000;
inline constexpr std::size_t kListSize = 500;
inline constexpr std::size_t kComputeDeviceKeyBytes = 120;

Settings normalize_settings(Settings settings);

std::vector<std::string> normalize_custom_words(std::vector<std::string> words);
std::vector<Replacement> normalize_replacements(std::vector<Replacement> rules);
std::vector<Snippet> normalize_snippets(std::vector<Snippet> snippets);

// "auto", "cpu", or kind:identifier with a kind of [a-z0-9]+ and an
// identifier of Unicode alphanumerics and " :._-()/"; at most 120 bytes.
bool is_valid_compute_device_key(std::string_view value);

}  // namespace vocarin::settings
