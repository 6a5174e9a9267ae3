/*
 * Cleans one dictation in stages on a working string. With filler removal on, hesitation sounds
 * are cut by pattern and repeated short words are then merged. The spacing and punctuation repairs
 * run in either case, and they also mend what the cuts leave behind, such as a stray comma at the
 * start. Whether the text began with a capital is noted before anything is cut, because the word
 * that carried it may be gone at the end.
 */
#include "text/cleanup/cleanup.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "settings/settings.hpp"
#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

using settings::decode_utf8_at;

// Each sound also takes one comma right after it and the spaces after that.
const Pattern& russian_fillers() {
  // The hyphenated form comes first: \b also matches before a hyphen, so э+ tried first would
  // leave the hyphen of "э-э" behind. A single "м" stays, as м{2,} needs two.
  static const Pattern p = static_pattern(R"((?i)\b(?:э(?:-э)+|э+|эм+|хм+|м{2,}|ам+)\b,?[ \t]*)");
  return p;
}

const Pattern& english_fillers() {
  static const Pattern p = static_pattern(R"((?i)\b(?:u+h+m*|u+m+|erm?|hm{2,})\b,?[ \t]*)");
  return p;
}

// Short words that people really do say twice.
constexpr std::array<std::string_view, 10> kRepeatableWords = {
    "no", "so", "ha", "да", "ну", "не", "ни", "ха", "нет", "ага"};

// The repairs, in the order they run: one space for every white-space run;
// no space before , . ! ? ; :; one comma for a run of commas; no comma
// before . ! ?; no spaces, commas, semicolons or colons at the start.
const Pattern& repair_pattern(std::size_t step) {
  static const std::array<Pattern, 5> patterns = {
      static_pattern(R"(\s+)"),
      static_pattern(R"(\s+([,.!?;:]))"),
      static_pattern(R"(,\s*,+)"),
      static_pattern(R"(,\s*([.!?]))"),
      static_pattern(R"(^[\s,;:]+)"),
  };
  return patterns[step];
}

std::string remove_fillers(std::string text, const Pattern& fillers,
                           const std::vector<std::string>& kept_sounds) {
  return fillers.replace_each(text, [&](const Match& m) {
    // The match may carry a comma and spaces, as in "Um, ", while the kept sounds are bare
    // lower-case words, so it is reduced to "um" for the comparison. A kept sound goes back whole,
    // comma included.
    std::string sound = settings::trim_white_space(m.text());
    while (!sound.empty() && sound.back() == ',') sound.pop_back();
    sound = settings::lower_case_key(sound);
    if (std::find(kept_sounds.begin(), kept_sounds.end(), sound) != kept_sounds.end())
      return std::string(m.text());
    return std::string();
  });
}

// Splits a word after its last letter or digit: the core, then the tail of
// closing punctuation.
std::size_t core_length(std::string_view word) {
  // End of the last letter or digit seen so far, so punctuation inside a word stays in the core:
  // "it's," gives 4 and leaves the tail ",". A word with neither gives 0.
  std::size_t core = 0;
  for (std::size_t i = 0; i < word.size();) {
    const auto d = decode_utf8_at(word, i);
    i += d.size;
    if (settings::is_unicode_alphanumeric(d.c)) core = i;
  }
  return core;
}

bool is_short_stutter_core(std::string_view core) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < core.size(); ++count) {
    const auto d = decode_utf8_at(core, i);
    if (!settings::is_alphabetic(d.c)) return false;
    i += d.size;
  }
  // One to three letters; an empty core, from a word of punctuation alone, is no stutter.
  return count > 0 && count < 4;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t begin = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_at(text, i);
    if (settings::is_white_space(d.c)) {
      if (begin != std::string_view::npos) words.push_back(text.substr(begin, i - begin));
      begin = std::string_view::npos;
    } else if (begin == std::string_view::npos) {
      begin = i;
    }
    i += d.size;
  }
  if (begin != std::string_view::npos) words.push_back(text.substr(begin));
  return words;
}

std::string collapse_stutters(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view word : split_words(text)) {
    const std::size_t core_size = core_length(word);
    const std::string_view core = word.substr(0, core_size);
    if (!kept.empty() && is_short_stutter_core(core)) {
      const std::string lower = settings::lower_case_key(core);
      const bool repeatable =
          std::find(kRepeatableWords.begin(), kRepeatableWords.end(), lower) != kRepeatableWords.end();
      if (!repeatable && lower == settings::lower_case_key(kept.back())) {
        kept.back().append(word.substr(core_size));
        continue;
      }
    }
    kept.emplace_back(word);
  }
  std::string out;
  for (const std::string& word : kept) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

}  // namespace

std::string clean_text(std::string_view text, bool filler_word_removal_enabled,
                       std::optional<std::string_view> language,
                       std::span<const std::string> custom_words) {
  if (text.empty()) return {};
  const bool starts_upper = settings::is_uppercase(decode_utf8_at(text, 0).c);

  std::string out(text);
  if (filler_word_removal_enabled) {
    bool russian = true;
    bool english = true;
    if (language) {
      const std::string primary = settings::primary_language_subtag(*language);
      if (!primary.empty() && primary != "auto") {
        russian = primary == "ru";
        english = primary == "en";
      }
    }
    if (russian || english) {
      std::vector<std::string> kept_sounds;
      kept_sounds.reserve(custom_words.size());
      for (const std::string& word : custom_words) kept_sounds.push_back(settings::lower_case_key(word));
      if (russian) out = remove_fillers(std::move(out), russian_fillers(), kept_sounds);
      if (english) out = remove_fillers(std::move(out), english_fillers(), kept_sounds);
    }
    out = collapse_stutters(out);
  }

  // Each repair relies on those before it: "yes, , ." becomes "yes,,.", then "yes,." and then
  // "yes.". If the comma before a stop were removed ahead of the comma runs, one comma would
  // remain.
  out = repair_pattern(0).replace_all(out, " ");
  out = repair_pattern(1).replace_all(out, "$1");
  out = repair_pattern(2).replace_all(out, ",");
  out = repair_pattern(3).replace_all(out, "$1");
  out = repair_pattern(4).replace_first(out, "");
  out = settings::trim_white_space(out);

  if (starts_upper && !out.empty()) {
    // Replaces just the bytes of the first character, as its capital may have another length in
    // UTF-8. "Um, hello" has by now become "hello" and ends as "Hello".
    const auto first = decode_utf8_at(out, 0);
    if (settings::is_lowercase(first.c))
      out.replace(0, first.size, settings::upper_case_mapping(first.c));
  }
  return out;
}

}  // namespace vocarin::text
