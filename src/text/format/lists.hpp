#pragma once
// Spoken numbered lists: items said as "пункт один …", "item two …",
// "второе: …" or "3. …", numbered 1, 2, 3 … in order, become one list with
// an item a line.

#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace vocarin::text {

// The number words as pattern alternatives, longest (in UTF-8 bytes) first
// so that no word is cut short by a shorter one it begins with.
const std::string& list_cardinals();

// `text` with at most one list built into it (unchanged with fewer than two
// items in order).
std::string format_spoken_lists(std::string_view text, settings::ListStyle style);

}  // namespace vocarin::text
