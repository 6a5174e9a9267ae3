#pragma once
// Chinese script conversion with OpenCC: a Chinese dictation becomes
// simplified characters, or traditional ones with Taiwan or Hong Kong
// conventions. Other languages, and Japanese with kanji, pass unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vocarin::text {

// Whether the text is taken as Chinese: by the language ("zh…", "yue…"),
// or for no language and "auto" by its content (a Han ideograph and no kana).
bool is_chinese_text(std::string_view text, std::optional<std::string_view> language);

// The text in the chosen script; unchanged for `as_transcribed`, for text
// that is not Chinese, and when the converter cannot be made or fails.
std::string convert_chinese_script(std::string_view text, std::optional<std::string_view> language,
                                   settings::ChineseScript script);

}  // namespace vocarin::text
