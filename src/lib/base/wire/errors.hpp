// The texts with which every JSON reader of the application reports a value
// it cannot take. They are built here once so that the record readers, the
// command argument readers and the settings reader say the same thing in
// the same words, for example
//   invalid type: string "x", expected u32
//   invalid length 1, expected struct Replacement with 2 elements
//   unknown variant `MIN5`, expected one of `min5`, `immediately`, ...
//   missing field `to`
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vocarin::wire {

// How an unexpected value is named inside an error.
std::string unexpected_bool(bool value);           // boolean `true`
std::string unexpected_unsigned(std::uint64_t value);  // integer `5`
std::string unexpected_signed(std::int64_t value);     // integer `-1`
std::string unexpected_float(double value);        // floating point `5.0`
std::string unexpected_string(std::string_view value);  // string "a\"b"
inline constexpr std::string_view unexpected_unit = "unit value";
inline constexpr std::string_view unexpected_sequence = "sequence";
inline constexpr std::string_view unexpected_map = "map";

// Names any JSON value the way the errors above do.
template <class J>
std::string unexpected(const J& value) {
  using T = nlohmann::detail::value_t;
  switch (value.type()) {
    case T::null: return std::string(unexpected_unit);
    case T::boolean: return unexpected_bool(value.template get<bool>());
    case T::number_unsigned: return unexpected_unsigned(value.template get<std::uint64_t>());
    case T::number_integer: return unexpected_signed(value.template get<std::int64_t>());
    case T::number_float: return unexpected_float(value.template get<double>());
    case T::string: return unexpected_string(value.template get_ref<const typename J::string_t&>());
    case T::array: return std::string(unexpected_sequence);
    case T::object: return std::string(unexpected_map);
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return std::string(unexpected_unit);
}

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(std::string_view unexpected, std::string_view expected);
template <class J>
std::string invalid_type_of(const J& value, std::string_view expected) {
  return invalid_type(unexpected(value), expected);
}

// "invalid value: {unexpected}, expected {expected}"
std::string invalid_value(std::string_view unexpected, std::string_view expected);

// "invalid length {count}, expected {expected}"
std::string invalid_length(std::size_t count, std::string_view expected);

// "unknown variant `{given}`, expected {accepted names}"
std::string unknown_variant(std::string_view given, std::span<const std::string_view> accepted);

// "missing field `{key}`"
std::string missing_field(std::string_view key);

// The accepted names: `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string accepted_names(std::span<const std::string_view> names);

// A double in plain decimal with a decimal point and no exponent (5 -> 5.0).
std::string plain_decimal(double value);

// Expectations used by several readers.
inline constexpr std::string_view expect_bool = "a boolean";
inline constexpr std::string_view expect_string = "a string";
inline constexpr std::string_view expect_sequence = "a sequence";
inline constexpr std::string_view expect_u16 = "u16";
inline constexpr std::string_view expect_u32 = "u32";
inline constexpr std::string_view expect_f32 = "f32";
inline constexpr std::string_view expect_f64 = "f64";
inline constexpr std::string_view expect_unit = "unit";
inline constexpr std::string_view expect_string_or_map = "string or map";
inline constexpr std::string_view expect_single_key_map = "map with a single key";
inline constexpr std::string_view expect_fewer_elements = "fewer elements in array";

}  // namespace vocarin::wire
