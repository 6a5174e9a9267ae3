// The update policy's time texts: UTC timestamps "YYYY-MM-DDTHH:MM:SSZ",
// HTTP dates in the IMF-fixdate form, and the civil-date arithmetic under
// both. Written by hand: the standard library's parsers accept more forms
// (lower-case zones, fractions, other widths) than these rules allow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocarin::policy {

// The decimal value of the bytes [start, end): at least one, all ASCII
// digits, within 64 bits.
std::optional<std::int64_t> parse_digits(std::string_view text, std::size_t start, std::size_t end);

// Seconds since 1970-01-01T00:00:00Z of a proleptic Gregorian date and
// time in years 1970 to 9999 (no leap second); none when out of range.
std::optional<std::int64_t> civil_to_unix(std::int64_t year, std::int64_t month, std::int64_t day,
                                          std::int64_t hour, std::int64_t minute, std::int64_t second);

// Exactly "YYYY-MM-DDTHH:MM:SSZ".
std::optional<std::int64_t> parse_utc_timestamp(std::string_view text);

// The same form back, for seconds from 1970 on.
std::string format_utc_timestamp(std::int64_t unix_seconds);

// "Sun, 06 Nov 1994 08:49:37 GMT"; the older HTTP date forms give none.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace vocarin::policy
