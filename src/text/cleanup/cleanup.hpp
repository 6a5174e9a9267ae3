#pragma once
// The first text pass: hesitation sounds and short stutters go (when filler
// removal is on), then spacing and punctuation are repaired and a capital
// first letter is restored.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vocarin::text {

// `language` chooses the filler sounds: none, "" or "auto" give Russian and
// English, "ru…" Russian, "en…" English, any other language none (stutters
// still collapse). A sound listed in `custom_words` (the user's dictionary,
// compared in lower case) is kept.
std::string clean_text(std::string_view text, bool filler_word_removal_enabled,
                       std::optional<std::string_view> language,
                       std::span<const std::string> custom_words);

}  // namespace vocarin::text
