#pragma once
// The spoken line and paragraph commands, as pattern alternatives. The
// pause markers are placed before them and the command pass turns them into
// line breaks, so both read the same lists.

#include <string_view>

namespace vocarin::text {

inline constexpr std::string_view PARAGRAPH_COMMAND_WORDS = R"(новый\s+абзац|new\s+paragraph)";
inline constexpr std::string_view LINE_COMMAND_WORDS =
    R"(новая\s+строка|на\s+новой\s+строке|new\s+line)";

}  // namespace vocarin::text
