/*
 * Converts between calendar texts and seconds since 1970-01-01T00:00:00Z. Both parsers split their
 * text into numbers, each with its own integer reader, and hand them to civil_to_unix, which
 * checks the ranges before the day count is computed. Malformed or out-of-range input gives an
 * empty optional. Formatting runs the day arithmetic backwards and does no range check.
 */
#include "policy/time_text.hpp"

#include <array>
#include <charconv>
#include <format>
#include <vector>

namespace vocarin::policy {

namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; civil_to_unix checks that first.
std::int64_t month_days(std::int64_t y, std::int64_t m) {
  static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[static_cast<std::size_t>(m - 1)];
}

// Days from 1970-01-01 of a valid civil date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years are counted from March so that the leap day comes last; January and February belong to
  // the year before. For 2026-02-01, y is 2025, era 5, yoe 25, doy 337 and doe 9468, so the result
  // is 5 * 146097 + 9468 - 719468 = 20485.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A signed decimal integer, the whole piece ("+" or "-" allowed).
std::optional<std::int64_t> signed_integer(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here. "+-5" has to be refused, or
  // it would read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::int64_t> parse_digits(std::string_view text, std::size_t start, std::size_t end) {
  if (start >= end || end > text.size()) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With v at 922337203685477580
    // a 7 still fits and an 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<std::int64_t> civil_to_unix(std::int64_t year, std::int64_t month, std::int64_t day,
                                          std::int64_t hour, std::int64_t minute, std::int64_t second) {
  if (year < 1970 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  // Relies on the month check above. 2026-02-29 is refused here, as month_days gives 28.
  if (day < 1 || day > month_days(year, month)) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return std::nullopt;
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<std::int64_t> parse_utc_timestamp(std::string_view t) {
  // The length is tested first, so the fixed indexes are in range. "2026-2-01T00:00:00Z" has 19
  // characters and fails at once.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto y = parse_digits(t, 0, 4), mo = parse_digits(t, 5, 7), d = parse_digits(t, 8, 10);
  auto h = parse_digits(t, 11, 13), mi = parse_digits(t, 14, 16), s = parse_digits(t, 17, 19);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return civil_to_unix(*y, *mo, *d, *h, *mi, *s);
}

std::string format_utc_timestamp(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division truncates towards zero, so a negative remainder is moved into the day before: -1
  // becomes day -1, second 86399.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // civil_from_days (Howard Hinnant's algorithm).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March: 0 is March and 11 is February. January and February therefore
  // need one year more than the March-based count, which the next line adds.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return std::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) pieces.push_back(text.substr(start, i - start));
  }
  // The number of pieces tells the forms apart: "Sunday, 06-Nov-94 08:49:37 GMT" has four and "Sun
  // Nov  6 08:49:37 1994" has five, so both are refused.
  if (pieces.size() != 6 || pieces[5] != "GMT") return std::nullopt;
  static constexpr std::array<std::string_view, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t month = 0;
  for (std::size_t k = 0; k < months.size(); ++k) {
    if (pieces[2] == months[k]) month = static_cast<std::int64_t>(k) + 1;
  }
  if (month == 0) return std::nullopt;
  std::vector<std::string_view> time;
  std::string_view t = pieces[4];
  for (std::size_t start = 0;;) {
    const std::size_t colon = t.find(':', start);
    time.push_back(t.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (time.size() < 3) return std::nullopt;
  auto day = signed_integer(pieces[1]), year = signed_integer(pieces[3]);
  auto hour = signed_integer(time[0]), minute = signed_integer(time[1]), second = signed_integer(time[2]);
  if (!day || !year || !hour || !minute || !second) return std::nullopt;
  return civil_to_unix(*year, month, *day, *hour, *minute, *second);
}

}  // namespace vocarin::policy
