// A strict JSON reader: recursive descent over the bytes of one document,
// parsed in place. It is written by hand because every error has to name
// the line and column where reading stopped, which value-tree readers do
// not keep, and because records need exact rules: known keys matched
// exactly, unknown keys skipped whatever their value, a repeated known key
// and a missing required one refused, numbers held to their exact type.
// Value errors use the application's wording (lib/wire/errors); every
// error ends with " at line {L} column {C}".
//
// A record reader lists its members as `FieldSpec`s, each with a callable
// that reads the member's value with the reader's typed operations, and
// hands them to `read_record`; `read_whole` reads one whole document.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <format>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/wire/errors.hpp"

namespace vocarin::wire {

// JSON syntax errors, in one place.
namespace syntax {
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_comma_or_brace = "expected `,` or `}`";
constexpr std::string_view expected_comma_or_bracket = "expected `,` or `]`";
constexpr std::string_view expected_brace = "expected `}`";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view lone_leading_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view unexpected_trailing_surrogate = "unexpected end of hex escape";
constexpr std::string_view control_character = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view invalid_utf8 = "invalid UTF-8 in string";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view recursion_limit = "recursion limit exceeded";
}  // namespace syntax

// How deep values may nest; the documents read with it nest at most five.
constexpr int kMaxDepth = 128;

constexpr std::string_view expect_i32 = "i32";
constexpr std::string_view expect_i64 = "i64";
constexpr std::string_view expect_u64 = "u64";

struct Number {
  enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string unexpected() const {
    switch (kind) {
      case Kind::Unsigned: return wire::unexpected_unsigned(u);
      case Kind::Negative: return wire::unexpected_signed(i);
      case Kind::Float: return wire::unexpected_float(f);
    }
    return {};
  }
  double as_double() const {
    switch (kind) {
      case Kind::Unsigned: return static_cast<double>(u);
      case Kind::Negative: return static_cast<double>(i);
      case Kind::Float: return f;
    }
    return 0;
  }
};

// A reference to a callable, cheap to pass down the descent.
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F>
  FnRef(F& f) : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(a...); }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class StrictReader;
using ValueReader = FnRef<bool()>;

struct FieldSpec {
  std::string_view key;
  bool required;
  ValueReader read;
};

class StrictReader {
 public:
  explicit StrictReader(std::string_view text) : s_(text) {}

  // --------------------------------------------------------- error state
  bool fail(std::string_view message) {
    if (error_.empty()) {
      error_ = std::string(message);
      error_at_ = pos_;
    }
    return false;
  }
  std::string error_text() const;

  // ------------------------------------------------------------- bytes
  void skip_ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        ++pos_;
      else
        break;
    }
  }
  // The next byte after white space, or -1 at the end.
  int peek() {
    skip_ws();
    return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
  }
  void bump() { ++pos_; }

  bool finish() {
    if (peek() != -1) {
      bump();
      return fail(syntax::trailing_characters);
    }
    return true;
  }

  // ------------------------------------------------------------ scalars
  bool parse_literal(std::string_view word) {
    for (char c : word) {
      if (pos_ >= s_.size()) return fail(syntax::eof_value);
      if (s_[pos_] != c) {
        bump();
        return fail(syntax::expected_ident);
      }
      bump();
    }
    return true;
  }

  bool parse_number(Number& out);

  // Reads 4 hex digits of a \u escape.
  bool hex4(char32_t& out);

  // At the opening quotation mark.
  bool parse_string(std::string& out);

  // --------------------------------------------------------- skipping
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(syntax::recursion_limit);
    return true;
  }
  void leave() { --depth_; }

  // Reads and drops any value.
  bool skip_value();

  // After '{': calls `member(key)` with the position at the member's value
  // until the closing brace (consumed).
  bool object_members(FnRef<bool(const std::string&)> member);

  // After '[': calls `element(index)` at each element until the closing
  // bracket (consumed).
  bool array_elements(FnRef<bool(std::size_t)> element);

  // Names the value at the current position for an "invalid type" error,
  // reading it (a scalar) or its opening byte (a map or sequence).
  bool invalid_type_here(std::string_view expected);

  bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

  // ------------------------------------------------------- typed values
  template <class I>
  bool read_int(I& out, std::string_view expected) {
    const int c = peek();
    if (!is_number_start(c)) return invalid_type_here(expected);
    Number n;
    if (!parse_number(n)) return false;
    if (n.kind == Number::Kind::Float) return fail(wire::invalid_type(n.unexpected(), expected));
    if (n.kind == Number::Kind::Unsigned) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(wire::invalid_value(n.unexpected(), expected));
      out = static_cast<I>(n.u);
      return true;
    }
    if constexpr (std::is_unsigned_v<I>) {
      return fail(wire::invalid_value(n.unexpected(), expected));
    } else {
      if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
        return fail(wire::invalid_value(n.unexpected(), expected));
      out = static_cast<I>(n.i);
      return true;
    }
  }
  bool read_i32(std::int32_t& out) { return read_int(out, expect_i32); }
  bool read_i64(std::int64_t& out) { return read_int(out, expect_i64); }
  bool read_u32(std::uint32_t& out) { return read_int(out, wire::expect_u32); }
  bool read_u64(std::uint64_t& out) { return read_int(out, expect_u64); }

  // A float member; `null_is_nan` for the probabilities, which write NaN
  // and infinities as null.
  bool read_f32(float& out, bool null_is_nan = false) {
    const int c = peek();
    if (null_is_nan && c == 'n') {
      if (!parse_literal("null")) return false;
      out = std::numeric_limits<float>::quiet_NaN();
      return true;
    }
    if (!is_number_start(c)) return invalid_type_here(wire::expect_f32);
    Number n;
    if (!parse_number(n)) return false;
    out = static_cast<float>(n.as_double());
    return true;
  }
  bool read_f64(double& out) {
    const int c = peek();
    if (!is_number_start(c)) return invalid_type_here(wire::expect_f64);
    Number n;
    if (!parse_number(n)) return false;
    out = n.as_double();
    return true;
  }

  bool read_bool(bool& out) {
    const int c = peek();
    if (c == 't') {
      out = true;
      return parse_literal("true");
    }
    if (c == 'f') {
      out = false;
      return parse_literal("false");
    }
    return invalid_type_here(wire::expect_bool);
  }

  bool read_string(std::string& out) {
    if (peek() != '"') return invalid_type_here(wire::expect_string);
    return parse_string(out);
  }

  // An optional value: null, or what `inner` reads.
  template <class T, class F>
  bool read_optional(std::optional<T>& out, F&& inner) {
    if (peek() == 'n') {
      out.reset();
      return parse_literal("null");
    }
    T value{};
    if (!inner(value)) return false;
    out = std::move(value);
    return true;
  }
  bool read_opt_string(std::optional<std::string>& out) {
    return read_optional(out, [&](std::string& v) { return read_string(v); });
  }

  template <class T, class F>
  bool read_list(std::vector<T>& out, F&& element) {
    if (peek() != '[') return invalid_type_here(wire::expect_sequence);
    bump();
    if (!enter()) return false;
    out.clear();
    auto each = [&](std::size_t) {
      T value{};
      if (!element(value)) return false;
      out.push_back(std::move(value));
      return true;
    };
    FnRef<bool(std::size_t)> ref(each);
    const bool ok = array_elements(ref);
    leave();
    return ok;
  }
  bool read_strings(std::vector<std::string>& out) {
    return read_list(out, [&](std::string& v) { return read_string(v); });
  }

  template <class E, std::size_t N>
  bool read_enum(E& out, std::string_view type_name, const std::array<std::string_view, N>& names) {
    if (peek() != '"') return invalid_type_here(std::format("enum {}", type_name));
    std::string name;
    if (!parse_string(name)) return false;
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == name) {
        out = static_cast<E>(k);
        return true;
      }
    }
    return fail(wire::unknown_variant(name, names));
  }

  // A record: an object whose members are matched against `fields` (unknown
  // members skipped, duplicates refused, required ones checked at the
  // closing brace), or, with `array_form`, an array of all values in order.
  // With `refuse_unknown` a member not in `fields` is an error too.
  bool read_record(std::string_view name, std::span<FieldSpec> fields, bool array_form,
                   bool refuse_unknown = false);

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
};

// Reads one whole document with `read(reader, value)`; anything but white
// space after it is an error.
template <class T, class F>
std::expected<T, std::string> read_whole(std::string_view json, F&& read) {
  StrictReader p(json);
  T value{};
  if (!read(p, value) || !p.finish()) return std::unexpected(p.error_text());
  return value;
}

}  // namespace vocarin::wire
