#pragma once
// The line structure of a dictation: paragraph markers become empty lines,
// spoken "new line" / "new paragraph" commands (Russian and English) become
// line breaks, spoken numbered items become a list, and the line breaks are
// tidied. The pause markers end here: none is left in the result.

#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vocarin::text {

// Reads fmt_cmd_paragraph, fmt_cmd_newline, fmt_lists and fmt_list_style.
std::string format_voice_commands(std::string_view text, const settings::Settings& settings);

class Pattern;

// Every match of a sentence-form command pattern replaced by `replacement`,
// keeping the mark before the command (group "pre") when it is a line
// break, ".", "!" or "?"; a ",", ";" or ":" before it, or a line start, goes.
std::string command_regex(std::string_view text, const Pattern& sentence_form,
                          std::string_view replacement);

}  // namespace vocarin::text
