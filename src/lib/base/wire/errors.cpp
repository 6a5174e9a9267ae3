/*
 * Builds reader error texts in two layers: one group of functions names the offending value, the
 * other sets that name, a count or a key into a full sentence with what was expected. Nothing is
 * kept between calls, and each result is a new string.
 */
#include "lib/base/wire/errors.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <format>

namespace vocarin::wire {

std::string unexpected_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string unexpected_unsigned(std::uint64_t value) { return std::format("integer `{}`", value); }

std::string unexpected_signed(std::int64_t value) { return std::format("integer `{}`", value); }

std::string unexpected_float(double value) {
  // Goes through plain_decimal so that 5.0 is not reported as 5, which would look like an integer.
  return std::format("floating point `{}`", plain_decimal(value));
}

std::string unexpected_string(std::string_view value) {
  std::string out = "string \"";
  // The bytes are taken as unsigned: where char is signed, those from 0x80 up would be negative
  // and fall under the control-character test below.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += std::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          // Bytes of multi-byte UTF-8 characters pass through unchanged, which keeps the
          // characters whole.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return std::format("invalid value: {}, expected {}", unexpected, expected);
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  return std::format("invalid length {}, expected {}", count, expected);
}

std::string accepted_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return std::format("`{}`", names[0]);
  if (names.size() == 2) return std::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += std::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> accepted) {
  // The given name is inserted as it is, without the escaping that unexpected_string applies.
  return std::format("unknown variant `{}`, expected {}", given, accepted_names(accepted));
}

std::string missing_field(std::string_view key) { return std::format("missing field `{}`", key); }

std::string plain_decimal(double value) {
  // NaN and infinity must leave before the end of the function, where their texts, having no
  // point, would gain a ".0".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest digits that read back to the same double, in fixed notation;
  // a double's fixed form has at most 309 integer digits and 1074 decimals.
  char buf[1200];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // The general format is a fallback for a failed conversion and may use an exponent.
  std::string out = ec == std::errc{} ? std::string(buf, end) : std::format("{}", value);
  // Fixed notation writes whole values without a point: 5 gives "5" and becomes "5.0", while 0.1
  // is left alone.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace vocarin::wire
