/*
 * Applies the user's text rules to a dictation. Replacements build one caseless whole-word pattern
 * per rule and edit a running copy, so a later rule sees the output of the earlier ones. Snippets
 * work on the dictation as a whole: it and each trigger are reduced by snippet_key to the same
 * form and compared for equality. When nothing applies, the caller gets the text back as it was.
 */
#include "text/replacements.hpp"

// Has to come before pcre2.h, which uses it to map the generic names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <vector>

#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

constexpr std::string_view kTemplatePrefix = "шаблоны ";  // 15 bytes

// Strings rather than chars, because "…" takes three bytes and "«" two; trimming must remove whole
// characters.
constexpr std::array<std::string_view, 18> kKeyTrim = {
    " ", "\t", "\r", "\n", ",", ".", "!", "?", "\u2026", ":", ";", "«", "»", "\"", "-", "'", "(", ")"};

// The length of the trim-set character at the start of `s`, or 0.
std::size_t trim_char_at_start(std::string_view s) {
  for (std::string_view c : kKeyTrim)
    if (s.starts_with(c)) return c.size();
  return 0;
}

std::size_t trim_char_at_end(std::string_view s) {
  for (std::string_view c : kKeyTrim)
    if (s.ends_with(c)) return c.size();
  return 0;
}

}  // namespace

std::string apply_replacements(std::string_view text,
                               std::span<const settings::Replacement> replacements) {
  std::string out(text);
  for (const settings::Replacement& rule : replacements) {
    const std::string from = settings::trim_white_space(rule.from);
    // An empty `from` would leave only the two \b, which match at each word edge and would insert
    // `to` there.
    if (from.empty()) continue;
    const auto pattern =
        Pattern::compile(R"(\b)" + escape_literal(from) + R"(\b)", PCRE2_CASELESS);
    if (!pattern) continue;
    // Literal, so that a "$1" in the user's text is inserted as written.
    out = pattern->replace_all_literal(out, rule.to);
  }
  return out;
}

std::string snippet_key(std::string_view text) {
  std::string lower = settings::lower_case_key(text);
  std::string no_yo;
  no_yo.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    if (std::string_view(lower).substr(i).starts_with("ё")) {
      no_yo += "е";
      i += std::string_view("ё").size();
    } else {
      no_yo += lower[i++];
    }
  }
  const std::string spaced = settings::collapse_white_space(no_yo);
  // A view into `spaced`, narrowed from both ends until neither starts or ends with a trim
  // character: "«подпись»." becomes "подпись".
  std::string_view key = spaced;
  while (const std::size_t n = trim_char_at_start(key)) key.remove_prefix(n);
  while (const std::size_t n = trim_char_at_end(key)) key.remove_suffix(n);
  return std::string(key);
}

std::string expand_snippet(std::string_view text, std::span<const settings::Snippet> snippets) {
  if (snippets.empty()) return std::string(text);
  const std::string key = snippet_key(text);
  // Without this, a dictation of punctuation alone would equal a blank trigger.
  if (key.empty()) return std::string(text);

  std::vector<std::string> trigger_keys;
  trigger_keys.reserve(snippets.size());
  // Kept at the same index as its snippet, since both loops below look up by position.
  for (const settings::Snippet& snippet : snippets) trigger_keys.push_back(snippet_key(snippet.trigger));

  // The whole list is tried before the prefix is considered, so a trigger that itself begins with
  // "шаблоны " wins. A snippet with an empty text is passed over and lets a later one with the
  // same trigger answer.
  for (std::size_t i = 0; i < snippets.size(); ++i)
    if (!snippets[i].text.empty() && trigger_keys[i] == key) return snippets[i].text;

  // "Шаблоны подпись." has the key "шаблоны подпись", which leaves "подпись" to look up. The rest
  // is never empty, because a trimmed key cannot end in the prefix's space.
  if (key.size() >= kTemplatePrefix.size() && key.starts_with(kTemplatePrefix)) {
    const std::string_view rest = std::string_view(key).substr(kTemplatePrefix.size());
    for (std::size_t i = 0; i < snippets.size(); ++i)
      if (!snippets[i].text.empty() && trigger_keys[i] == rest) return snippets[i].text;
  }
  return std::string(text);
}

}  // namespace vocarin::text
