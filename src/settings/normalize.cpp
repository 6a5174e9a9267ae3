/*
 * Forces a settings record into the ranges and forms listed in the header's constants.
 * normalize_settings owns its copy and edits it in place: numbers are clamped, texts are trimmed
 * and only then tested for emptiness, and gaps are filled from the defaults. The three lists share
 * one loop, clean_list, which takes a cleaner that may refuse an entry and a function that names
 * the text by which duplicates are found.
 */
#include "settings/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <unicode/utf8.h>

#include "text/unicode/unicode.hpp"

namespace vocarin::settings {

namespace {

float clamp_finite(float value, float low, float high, float replacement) {
  // std::clamp would let a NaN through, since both of its comparisons are false. Infinity also
  // takes the replacement, not the nearer limit: a pause of +inf becomes 1.0, not 10.0, while a
  // pause of 60 becomes 10.0.
  if (!std::isfinite(value)) return replacement;
  return std::clamp(value, low, high);
}

void trim_in_place(std::string& text) { text = trim_white_space(text); }

// Walks a list, keeping cleaned entries whose key was not seen yet, and
// stops once `kListSize` entries are kept. `clean` returns false for an
// entry that is refused before its key is looked at.
template <typename T, typename Clean, typename Key>
std::vector<T> clean_list(std::vector<T> entries, Clean clean, Key key) {
  std::vector<T> kept;
  // The reservation is capped too, so an oversized input list does not reserve room for more than
  // 500 entries.
  kept.reserve(std::min(entries.size(), kListSize));
  std::unordered_set<std::string> seen;
  for (auto& entry : entries) {
    // Only kept entries count towards the limit; refused and duplicate ones before them do not use
    // it up.
    if (kept.size() >= kListSize) break;
    if (!clean(entry)) continue;
    // Keys are compared in lower case and the first entry wins: "Foo" followed by "foo" keeps
    // "Foo". The key has to be read before the move below empties the entry.
    if (!seen.insert(lower_case_key(key(entry))).second) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

bool is_identifier_char(char32_t c) {
  switch (c) {
    case U' ': case U':': case U'.': case U'_': case U'-': case U'(': case U')': case U'/':
      return true;
    default:
      return is_unicode_alphanumeric(c);
  }
}

}  // namespace

std::vector<std::string> normalize_custom_words(std::vector<std::string> words) {
  return clean_list(
      std::move(words),
      [](std::string& word) {
        // Trimming comes before the cut so that leading blanks do not use up the allowed length.
        word = cut_code_points(trim_white_space(word), kWordLength);
        return !word.empty();
      },
      [](const std::string& word) -> const std::string& { return word; });
}

std::vector<Replacement> normalize_replacements(std::vector<Replacement> rules) {
  return clean_list(
      std::move(rules),
      [](Replacement& rule) {
        rule.from = cut_code_points(trim_white_space(rule.from), kRuleSideLength);
        rule.to = cut_code_points(trim_white_space(rule.to), kRuleSideLength);
        // Only an empty `from` is refused here. A rule with an empty `to` is kept, since its two
        // sides differ.
        if (rule.from.empty()) return false;
        // A rule that turns a word into itself does nothing; it is dropped
        // before its key is seen, so a later real rule for it still counts.
        return lower_case_key(rule.from) != lower_case_key(rule.to);
      },
      [](const Replacement& rule) -> const std::string& { return rule.from; });
}

std::vector<Snippet> normalize_snippets(std::vector<Snippet> snippets) {
  return clean_list(
      std::move(snippets),
      [](Snippet& snippet) {
        // White space inside the trigger is collapsed as well, so triggers that differ only in
        // spacing share a key. The text is trimmed at its ends only.
        snippet.trigger = cut_code_points(collapse_white_space(snippet.trigger), kTriggerLength);
        snippet.text = cut_code_points(trim_white_space(snippet.text), kSnippetTextLength);
        return !snippet.trigger.empty() && !snippet.text.empty();
      },
      [](const Snippet& snippet) -> const std::string& { return snippet.trigger; });
}

bool is_valid_compute_device_key(std::string_view value) {
  // These two have no colon and would fail the split below, so they are accepted first.
  if (value == "auto" || value == "cpu") return true;
  // Counted in bytes, not characters. The limit also keeps the later conversion of the length to
  // int32_t exact.
  if (value.size() > kComputeDeviceKeyBytes) return false;
  // The first colon splits the key and later ones belong to the identifier: "gpu:a:0" gives the
  // kind "gpu" and the identifier "a:0".
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view kind = value.substr(0, colon);
  const std::string_view id = value.substr(colon + 1);
  if (kind.empty() || id.empty()) return false;
  for (char c : kind)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(id.data());
  const auto length = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT moves `i` past the character it read and gives a negative value for ill-formed
    // UTF-8, which must be refused before the cast makes it a large positive number.
    if (c < 0 || !is_identifier_char(static_cast<char32_t>(c))) return false;
  }
  return true;
}

Settings normalize_settings(Settings s) {
  s.schema_version = kSchemaVersion;
  // There is no lower bound, because 0 is a meaningful value: history is then not saved.
  s.history_limit = std::min(s.history_limit, kHistoryLimitCeiling);
  s.typing_wpm = std::clamp(s.typing_wpm, kTypingWpmMin, kTypingWpmMax);
  s.hold_threshold_ms = std::clamp(s.hold_threshold_ms, kHoldThresholdMin, kHoldThresholdMax);
  s.audio_feedback_volume = clamp_finite(s.audio_feedback_volume, 0.0f, 1.0f, 0.5f);
  // A hidden start is kept only together with the tray icon. Turning the icon back on later does
  // not bring the flag back.
  if (!s.show_tray_icon) s.start_hidden = false;

  // These trims must precede the empty checks below, so that a value of blanks gets its default.
  // The model alone has no such check, because empty means that none is selected.
  trim_in_place(s.selected_model);
  trim_in_place(s.selected_language);
  trim_in_place(s.selected_microphone);
  trim_in_place(s.selected_output_device);

  const Settings defaults = Settings::defaults();
  // This key is not trimmed first: " cpu" matches neither fixed name and has no colon, so it
  // becomes "auto".
  if (!is_valid_compute_device_key(s.compute_device)) s.compute_device = defaults.compute_device;
  if (s.selected_language.empty()) s.selected_language = defaults.selected_language;
  if (s.selected_microphone.empty()) s.selected_microphone = defaults.selected_microphone;
  if (s.selected_output_device.empty()) s.selected_output_device = defaults.selected_output_device;

  // Only blank texts are replaced, so clearing a hotkey restores its default and does not switch
  // it off. Whether the text names a usable hotkey is not examined here.
  auto binding = [](std::string& value, const std::string& fallback) {
    value = trim_white_space(value);
    if (value.empty()) value = fallback;
  };
  binding(s.bindings.transcribe, defaults.bindings.transcribe);
  binding(s.bindings.cancel, defaults.bindings.cancel);
  binding(s.bindings.undo, defaults.bindings.undo);
  binding(s.bindings.repeat, defaults.bindings.repeat);

  s.fmt_pause_s = clamp_finite(s.fmt_pause_s, 1.0f, 10.0f, 1.0f);

  s.replacements = normalize_replacements(std::move(s.replacements));
  s.snippets = normalize_snippets(std::move(s.snippets));
  s.custom_words = normalize_custom_words(std::move(s.custom_words));
  return s;
}

}  // namespace vocarin::settings
