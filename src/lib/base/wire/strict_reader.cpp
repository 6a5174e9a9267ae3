/*
 * Implements the out-of-line part of the JSON descent: scanning numbers and strings, walking
 * objects and arrays, and matching members to field specs. The methods share one cursor, pos_, and
 * report failure by returning false through fail, which keeps the first message and the position
 * it was raised at. The two container walkers own the punctuation and hand each value to a
 * callback, which must consume exactly that value; skip_value and read_record supply such
 * callbacks and recurse through them. Number, string and literal parsers skip no white space, so a
 * peek has to come before them.
 */
#include "lib/base/wire/strict_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "lib/base/wire/utf8.hpp"

namespace vocarin::wire {

std::string StrictReader::error_text() const {
  std::size_t line = 1, column = 0;
  for (std::size_t k = 0; k < error_at_ && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::format("{} at line {} column {}", error_, line, column);
}

// Expects pos_ at a minus sign or digit, which callers establish with peek. The first half checks
// the JSON grammar and moves the cursor; the second converts the accepted span, since from_chars
// alone would take forms that JSON forbids.
bool StrictReader::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (s_[pos_] == '-') {
    negative = true;
    bump();
  }
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  if (!digit()) {
    if (pos_ >= s_.size()) return fail(syntax::eof_value);
    bump();
    return fail(syntax::invalid_number);
  }
  // A leading zero ends the integer part. For 01 the number read is 0, and the 1 stays unread for
  // the caller to refuse as an unexpected byte.
  if (s_[pos_] == '0') {
    bump();
  } else {
    while (digit()) bump();
  }
  bool is_float = false;
  if (pos_ < s_.size() && s_[pos_] == '.') {
    is_float = true;
    bump();
    if (!digit()) {
      if (pos_ >= s_.size()) return fail(syntax::eof_value);
      bump();
      return fail(syntax::invalid_number);
    }
    while (digit()) bump();
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    is_float = true;
    bump();
    if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) bump();
    if (!digit()) {
      if (pos_ >= s_.size()) return fail(syntax::eof_value);
      bump();
      return fail(syntax::invalid_number);
    }
    while (digit()) bump();
  }
  const char* first = s_.data() + start;
  const char* last = s_.data() + pos_;
  if (!is_float) {
    if (negative) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc{} && p == last) {
        // Minus zero is filed as Unsigned with u = 0, so unsigned integer readers accept it and
        // Kind::Negative implies a value below zero.
        out.kind = v == 0 ? Number::Kind::Unsigned : Number::Kind::Negative;
        out.i = v;
        out.u = 0;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(first, last, v);
      if (ec == std::errc{} && p == last) {
        out.kind = Number::Kind::Unsigned;
        out.u = v;
        return true;
      }
    }
    // Too large for a 64-bit integer: read as a float.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    // By the standard, from_chars leaves d at 0 for overflow and underflow alike, so d cannot tell
    // them apart. Converting again with strtod can: 1e400 gives infinity and is refused, 1e-400
    // gives zero and is kept. The copy supplies the terminating NUL that strtod needs.
    if (std::abs(d) > 1.0 || d == 0.0) {
      // Overflow to infinity is out of range; underflow reads as zero.
      std::string copy(first, last);
      d = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(d)) return fail(syntax::number_out_of_range);
    }
  } else if (ec != std::errc{} || p != last) {
    return fail(syntax::invalid_number);
  }
  out.kind = Number::Kind::Float;
  out.f = d;
  return true;
}

bool StrictReader::hex4(char32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ >= s_.size()) return fail(syntax::eof_string);
    const char c = s_[pos_];
    bump();
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return fail(syntax::invalid_escape);
    // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 14, 233.
    out = out * 16 + static_cast<char32_t>(v);
  }
  return true;
}

// Decodes into out, replacing its contents; after a failure out may hold the part decoded so far.
bool StrictReader::parse_string(std::string& out) {
  out.clear();
  bump();  // "
  while (true) {
    if (pos_ >= s_.size()) return fail(syntax::eof_string);
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      bump();
      return true;
    }
    if (c == '\\') {
      bump();
      if (pos_ >= s_.size()) return fail(syntax::eof_string);
      const char e = s_[pos_];
      bump();
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, and that half is consumed
          // below, so meeting one here is an error.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(syntax::unexpected_trailing_surrogate);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") {
              if (pos_ >= s_.size()) return fail(syntax::eof_string);
              bump();
              return fail(syntax::lone_leading_surrogate);
            }
            pos_ += 2;
            char32_t low;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail(syntax::lone_leading_surrogate);
            // Joins the two 10-bit halves above the 16-bit range. For D83D and DE00: 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          protocol::append_utf8(out, cp);
          break;
        }
        default:
          return fail(syntax::invalid_escape);
      }
      continue;
    }
    if (c < 0x20) {
      bump();
      return fail(syntax::control_character);
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      bump();
      continue;
    }
    // A length of 0 marks a malformed sequence; otherwise the n bytes are copied unchanged.
    const std::size_t n = protocol::utf8_sequence_length(s_.substr(pos_));
    if (n == 0) {
      bump();
      return fail(syntax::invalid_utf8);
    }
    out.append(s_.substr(pos_, n));
    pos_ += n;
  }
}

// Skipped values go through the same parsers as wanted ones, so a syntax error inside an unknown
// member still fails the document. Repeated keys inside a skipped object are not noticed.
bool StrictReader::skip_value() {
  const int c = peek();
  switch (c) {
    case -1: return fail(syntax::eof_value);
    case '"': {
      std::string ignored;
      return parse_string(ignored);
    }
    case 't': return parse_literal("true");
    case 'f': return parse_literal("false");
    case 'n': return parse_literal("null");
    case '{': {
      bump();
      if (!enter()) return false;
      auto each = [&](const std::string&) { return skip_value(); };
      // FnRef stores only the address of the callable, so the lambda must be a named local that
      // outlives the walk.
      FnRef<bool(const std::string&)> ref(each);
      const bool ok = object_members(ref);
      leave();
      return ok;
    }
    case '[': {
      bump();
      if (!enter()) return false;
      auto each = [&](std::size_t) { return skip_value(); };
      FnRef<bool(std::size_t)> ref(each);
      const bool ok = array_elements(ref);
      leave();
      return ok;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        return parse_number(n);
      }
      bump();
      return fail(syntax::expected_value);
  }
}

bool StrictReader::object_members(FnRef<bool(const std::string&)> member) {
  std::string key;
  int c = peek();
  if (c == '}') {
    bump();
    return true;
  }
  // At the top of each pass c is the next unread byte, either the first one after the brace or the
  // one after a comma.
  while (true) {
    if (c == -1) return fail(syntax::eof_object);
    if (c != '"') {
      bump();
      return fail(syntax::key_must_be_string);
    }
    if (!parse_string(key)) return false;
    c = peek();
    if (c == -1) return fail(syntax::eof_object);
    if (c != ':') {
      bump();
      return fail(syntax::expected_colon);
    }
    bump();
    if (!member(key)) return false;
    c = peek();
    if (c == -1) return fail(syntax::eof_object);
    if (c == '}') {
      bump();
      return true;
    }
    if (c != ',') {
      bump();
      return fail(syntax::expected_comma_or_brace);
    }
    bump();
    // Looking past the comma here lets a closing brace be reported as a trailing comma instead of
    // as a bad key.
    c = peek();
    if (c == '}') {
      bump();
      return fail(syntax::trailing_comma);
    }
  }
}

bool StrictReader::array_elements(FnRef<bool(std::size_t)> element) {
  int c = peek();
  if (c == ']') {
    bump();
    return true;
  }
  // An element callback sees indexes from 0 without gaps; read_record relies on this to pair
  // elements with fields.
  for (std::size_t index = 0;; ++index) {
    if (c == -1) return fail(syntax::eof_list);
    if (!element(index)) return false;
    c = peek();
    if (c == -1) return fail(syntax::eof_list);
    if (c == ']') {
      bump();
      return true;
    }
    if (c != ',') {
      bump();
      return fail(syntax::expected_comma_or_bracket);
    }
    bump();
    c = peek();
    if (c == ']') {
      bump();
      return fail(syntax::trailing_comma);
    }
  }
}

// Returns false on every path, so callers can return its result directly. Scalars are parsed
// first, so a malformed one reports its own syntax error and a well-formed one puts the error
// position at its end.
bool StrictReader::invalid_type_here(std::string_view expected) {
  const int c = peek();
  switch (c) {
    case -1: return fail(syntax::eof_value);
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      return fail(wire::invalid_type(wire::unexpected_string(s), expected));
    }
    case 't':
      if (!parse_literal("true")) return false;
      return fail(wire::invalid_type(wire::unexpected_bool(true), expected));
    case 'f':
      if (!parse_literal("false")) return false;
      return fail(wire::invalid_type(wire::unexpected_bool(false), expected));
    case 'n':
      if (!parse_literal("null")) return false;
      return fail(wire::invalid_type(wire::unexpected_unit, expected));
    case '{': bump(); return fail(wire::invalid_type(wire::unexpected_map, expected));
    case '[': bump(); return fail(wire::invalid_type(wire::unexpected_sequence, expected));
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n;
        if (!parse_number(n)) return false;
        return fail(wire::invalid_type(n.unexpected(), expected));
      }
      bump();
      return fail(syntax::expected_value);
  }
}

bool StrictReader::read_record(std::string_view name, std::span<FieldSpec> fields, bool array_form,
                               bool refuse_unknown) {
  const int c = peek();
  const std::string expectation = std::format("struct {}", name);
  if (c == '[' && array_form) {
    bump();
    if (!enter()) return false;
    std::size_t count = 0;
    auto each = [&](std::size_t index) {
      // Counts surplus elements too, so five elements for three fields are reported as length 5.
      count = index + 1;
      if (index < fields.size()) return fields[index].read();
      return skip_value();
    };
    FnRef<bool(std::size_t)> ref(each);
    if (!array_elements(ref)) return false;
    leave();
    // In array form the required flag plays no part: optional fields need an element as well.
    if (count < fields.size())
      return fail(wire::invalid_length(count, std::format("{} with {} elements", expectation, fields.size())));
    if (count > fields.size()) return fail(wire::invalid_length(count, wire::expect_fewer_elements));
    return true;
  }
  if (c != '{') return invalid_type_here(expectation);
  bump();
  if (!enter()) return false;
  // Flags run parallel to fields by index, so a record may list at most 16 fields.
  std::array<bool, 16> seen{};
  auto member = [&](const std::string& key) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      // The key arrives with its escapes decoded, so an escaped spelling of a known name matches
      // and also counts as a duplicate.
      if (fields[k].key == key) {
        if (seen[k]) return fail(std::format("duplicate field `{}`", key));
        seen[k] = true;
        return fields[k].read();
      }
    }
    if (refuse_unknown) return fail(std::format("unknown field `{}`", key));
    return skip_value();
  };
  FnRef<bool(const std::string&)> ref(member);
  if (!object_members(ref)) return false;
  leave();
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Reports the first missing field in the order of fields, positioned just after the closing
    // brace. An absent optional field never has its read called, so its target keeps the value it
    // had.
    if (fields[k].required && !seen[k]) return fail(wire::missing_field(fields[k].key));
  }
  return true;
}

}  // namespace vocarin::wire
