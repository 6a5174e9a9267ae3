#pragma once
// The text passes between recognition and insertion, in their fixed order:
// cleanup, replacements, spoken commands and lists, snippets, Chinese
// script. Pure: the only shared state is patterns and converters built once.

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vocarin::text {

// The user's text for one dictation. `language` is the language the passes
// run under (absent when none is known). Neither marker (U+E000, U+E001)
// survives; the result may be empty.
std::string postprocess_text(std::string_view text, std::optional<std::string_view> language,
                             const settings::Settings& settings);

}  // namespace vocarin::text
