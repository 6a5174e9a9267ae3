// The reader of the engine messages: recursive descent over the bytes of
// one JSON section. It is written by hand because every error has to name
// the line and column where reading stopped, which value-tree readers do
// not keep. Value errors use the application's wording (lib/wire/errors).
#include "engine/protocol/json.hpp"
#include "engine/protocol/utf8.hpp"

#include "lib/wire/errors.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <format>
#include <limits>
#include <type_traits>

namespace vocarin::protocol {

namespace {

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

// How deep values may nest; the messages themselves nest at most five.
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

class Parser;
using ValueReader = FnRef<bool()>;

struct FieldSpec {
  std::string_view key;
  bool required;
  ValueReader read;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // --------------------------------------------------------- error state
  bool fail(std::string_view message) {
    if (error_.empty()) {
      error_ = std::string(message);
      error_at_ = pos_;
    }
    return false;
  }
  std::string error_text() const {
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

  bool parse_number(Number& out) {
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

  // Reads 4 hex digits of a \u escape.
  bool hex4(char32_t& out) {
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
      out = out * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

  // At the opening quotation mark.
  bool parse_string(std::string& out) {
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
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append_utf8(out, cp);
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
      const std::size_t n = utf8_sequence_length(s_.substr(pos_));
      if (n == 0) {
        bump();
        return fail(syntax::invalid_utf8);
      }
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // --------------------------------------------------------- skipping
  bool enter() {
    if (++depth_ > kMaxDepth) return fail(syntax::recursion_limit);
    return true;
  }
  void leave() { --depth_; }

  // Reads and drops any value.
  bool skip_value() {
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

  // After '{': calls `member(key)` with the position at the member's value
  // until the closing brace (consumed).
  bool object_members(FnRef<bool(const std::string&)> member) {
    std::string key;
    int c = peek();
    if (c == '}') {
      bump();
      return true;
    }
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
      c = peek();
      if (c == '}') {
        bump();
        return fail(syntax::trailing_comma);
      }
    }
  }

  // After '[': calls `element(index)` at each element until the closing
  // bracket (consumed).
  bool array_elements(FnRef<bool(std::size_t)> element) {
    int c = peek();
    if (c == ']') {
      bump();
      return true;
    }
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

  // Names the value at the current position for an "invalid type" error,
  // reading it (a scalar) or its opening byte (a map or sequence).
  bool invalid_type_here(std::string_view expected) {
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
  bool read_record(std::string_view name, std::span<FieldSpec> fields, bool array_form) {
    const int c = peek();
    const std::string expectation = std::format("struct {}", name);
    if (c == '[' && array_form) {
      bump();
      if (!enter()) return false;
      std::size_t count = 0;
      auto each = [&](std::size_t index) {
        count = index + 1;
        if (index < fields.size()) return fields[index].read();
        return skip_value();
      };
      FnRef<bool(std::size_t)> ref(each);
      if (!array_elements(ref)) return false;
      leave();
      if (count < fields.size())
        return fail(wire::invalid_length(count, std::format("{} with {} elements", expectation, fields.size())));
      if (count > fields.size()) return fail(wire::invalid_length(count, wire::expect_fewer_elements));
      return true;
    }
    if (c != '{') return invalid_type_here(expectation);
    bump();
    if (!enter()) return false;
    std::array<bool, 16> seen{};
    auto member = [&](const std::string& key) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == key) {
          if (seen[k]) return fail(std::format("duplicate field `{}`", key));
          seen[k] = true;
          return fields[k].read();
        }
      }
      return skip_value();
    };
    FnRef<bool(const std::string&)> ref(member);
    if (!object_members(ref)) return false;
    leave();
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].required && !seen[k]) return fail(wire::missing_field(fields[k].key));
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
  std::size_t error_at_ = 0;
};

// ------------------------------------------------------------- records

constexpr std::array<std::string_view, 7> kBackendNames{"Auto", "Cpu", "CpuAccel", "Metal", "Vulkan", "Cuda", "Rocm"};
constexpr std::array<std::string_view, 3> kToggleNames{"Default", "Off", "On"};
constexpr std::array<std::string_view, 3> kTaskNames{"Transcribe", "Translate", "Instruct"};
constexpr std::array<std::string_view, 5> kTimestampNames{"None", "Auto", "Segment", "Word", "Token"};
constexpr std::array<std::string_view, 1> kFamilyNames{"Whisper"};
constexpr std::array<std::string_view, 7> kRequestNames{"Hello",      "Load",         "Run",        "StreamBegin",
                                                        "StreamFeed", "StreamFinish", "StreamAbort"};
constexpr std::array<std::string_view, 7> kResponseNames{"Hello",      "Loaded",      "Transcript", "StreamOk",
                                                         "StreamText", "StreamFinal", "Error"};

#define VOC_FIELD_READER(name, key, required, expr) \
  auto name##_fn = [&] { return expr; };            \
  FieldSpec name{key, required, ValueReader(name##_fn)}

bool read_whisper(Parser& p, WhisperRunOptions& w) {
  auto f32 = [&](float& v) { return p.read_f32(v); };
  VOC_FIELD_READER(a, "initial_prompt", false, p.read_opt_string(w.initial_prompt));
  VOC_FIELD_READER(b, "condition_on_prev_tokens", false,
                   p.read_optional(w.condition_on_prev_tokens, [&](bool& v) { return p.read_bool(v); }));
  VOC_FIELD_READER(c, "temperature", false, p.read_optional(w.temperature, f32));
  VOC_FIELD_READER(d, "temperature_inc", false, p.read_optional(w.temperature_inc, f32));
  VOC_FIELD_READER(e, "compression_ratio_thold", false, p.read_optional(w.compression_ratio_thold, f32));
  VOC_FIELD_READER(f, "logprob_thold", false, p.read_optional(w.logprob_thold, f32));
  VOC_FIELD_READER(g, "no_speech_thold", false, p.read_optional(w.no_speech_thold, f32));
  VOC_FIELD_READER(h, "max_prev_context_tokens", false,
                   p.read_optional(w.max_prev_context_tokens, [&](std::int32_t& v) { return p.read_i32(v); }));
  VOC_FIELD_READER(i, "seed", false, p.read_optional(w.seed, [&](std::uint32_t& v) { return p.read_u32(v); }));
  VOC_FIELD_READER(j, "max_initial_timestamp", false, p.read_optional(w.max_initial_timestamp, f32));
  std::array fields{a, b, c, d, e, f, g, h, i, j};
  return p.read_record("WhisperRunOptions", fields, false);
}

bool read_family(Parser& p, FamilyRunOptions& out) {
  // An object with the single member `Whisper`.
  const int c = p.peek();
  if (c != '{') return p.invalid_type_here("enum FamilyRunOptions");
  p.bump();
  if (p.peek() != '"') {
    if (p.peek() == '}') {
      p.bump();
      return p.fail(wire::invalid_value(wire::unexpected_map, wire::expect_single_key_map));
    }
    p.bump();
    return p.fail(syntax::key_must_be_string);
  }
  std::string name;
  if (!p.parse_string(name)) return false;
  if (name != "Whisper") return p.fail(wire::unknown_variant(name, kFamilyNames));
  if (p.peek() != ':') {
    if (p.peek() == -1) return p.fail(syntax::eof_object);
    p.bump();
    return p.fail(syntax::expected_colon);
  }
  p.bump();
  WhisperRunOptions w;
  if (!read_whisper(p, w)) return false;
  const int end = p.peek();
  if (end == -1) return p.fail(syntax::eof_object);
  p.bump();
  if (end != '}') return p.fail(syntax::expected_brace);
  out.value = std::move(w);
  return true;
}

bool read_run_options(Parser& p, RunOptions& o) {
  VOC_FIELD_READER(a, "task", false, p.read_enum(o.task, "Task", kTaskNames));
  VOC_FIELD_READER(b, "timestamps", false, p.read_enum(o.timestamps, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(c, "pnc", false, p.read_enum(o.pnc, "Toggle", kToggleNames));
  VOC_FIELD_READER(d, "itn", false, p.read_enum(o.itn, "Toggle", kToggleNames));
  VOC_FIELD_READER(e, "diarize", false, p.read_enum(o.diarize, "Toggle", kToggleNames));
  VOC_FIELD_READER(f, "language", false, p.read_opt_string(o.language));
  VOC_FIELD_READER(g, "target_language", false, p.read_opt_string(o.target_language));
  VOC_FIELD_READER(h, "keep_special_tags", false, p.read_bool(o.keep_special_tags));
  VOC_FIELD_READER(i, "spec_k_drafts", false, p.read_i32(o.spec_k_drafts));
  VOC_FIELD_READER(j, "family", false,
                   p.read_optional(o.family, [&](FamilyRunOptions& v) { return read_family(p, v); }));
  VOC_FIELD_READER(k, "vocabulary", false, p.read_strings(o.vocabulary));
  VOC_FIELD_READER(l, "prompt", false, p.read_opt_string(o.prompt));
  VOC_FIELD_READER(m, "prefix", false, p.read_opt_string(o.prefix));
  std::array fields{a, b, c, d, e, f, g, h, i, j, k, l, m};
  return p.read_record("RunOptions", fields, false);
}

bool read_capabilities(Parser& p, Capabilities& o) {
  VOC_FIELD_READER(a, "native_sample_rate", true, p.read_i32(o.native_sample_rate));
  VOC_FIELD_READER(b, "languages", true, p.read_strings(o.languages));
  VOC_FIELD_READER(c, "translate_target_languages", true, p.read_strings(o.translate_target_languages));
  VOC_FIELD_READER(d, "max_timestamp_kind", true, p.read_enum(o.max_timestamp_kind, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(e, "supports_language_detect", true, p.read_bool(o.supports_language_detect));
  VOC_FIELD_READER(f, "supports_translate", true, p.read_bool(o.supports_translate));
  VOC_FIELD_READER(g, "supports_streaming", true, p.read_bool(o.supports_streaming));
  VOC_FIELD_READER(h, "supports_spec_decode", true, p.read_bool(o.supports_spec_decode));
  VOC_FIELD_READER(i, "max_audio_ms", true, p.read_i64(o.max_audio_ms));
  std::array fields{a, b, c, d, e, f, g, h, i};
  return p.read_record("Capabilities", fields, false);
}

bool read_loaded_info(Parser& p, LoadedInfo& o) {
  VOC_FIELD_READER(a, "arch", true, p.read_string(o.arch));
  VOC_FIELD_READER(b, "variant", true, p.read_string(o.variant));
  VOC_FIELD_READER(c, "backend", true, p.read_string(o.backend));
  VOC_FIELD_READER(d, "device", true, p.read_string(o.device));
  VOC_FIELD_READER(e, "device_memory_mb", true, p.read_u64(o.device_memory_mb));
  VOC_FIELD_READER(f, "capabilities", true, read_capabilities(p, o.capabilities));
  VOC_FIELD_READER(g, "supports_vocabulary", true, p.read_bool(o.supports_vocabulary));
  VOC_FIELD_READER(h, "supports_long_form", true, p.read_bool(o.supports_long_form));
  VOC_FIELD_READER(i, "supports_context_prompt", true, p.read_bool(o.supports_context_prompt));
  VOC_FIELD_READER(j, "supports_initial_prompt", true, p.read_bool(o.supports_initial_prompt));
  std::array fields{a, b, c, d, e, f, g, h, i, j};
  return p.read_record("LoadedInfo", fields, false);
}

bool read_segment(Parser& p, Segment& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "first_word", false, p.read_i32(o.first_word));
  VOC_FIELD_READER(d, "n_words", false, p.read_i32(o.n_words));
  VOC_FIELD_READER(e, "first_token", false, p.read_i32(o.first_token));
  VOC_FIELD_READER(f, "n_tokens", false, p.read_i32(o.n_tokens));
  VOC_FIELD_READER(g, "text", false, p.read_string(o.text));
  VOC_FIELD_READER(h, "speaker_id", false, p.read_i32(o.speaker_id));
  std::array fields{a, b, c, d, e, f, g, h};
  return p.read_record("Segment", fields, true);
}

bool read_speaker_segment(Parser& p, SpeakerSegment& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "speaker_id", false, p.read_i32(o.speaker_id));
  VOC_FIELD_READER(d, "p", false, p.read_f32(o.p, true));
  std::array fields{a, b, c, d};
  return p.read_record("SpeakerSegment", fields, true);
}

bool read_word(Parser& p, Word& o) {
  VOC_FIELD_READER(a, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(b, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(c, "seg_index", false, p.read_i32(o.seg_index));
  VOC_FIELD_READER(d, "first_token", false, p.read_i32(o.first_token));
  VOC_FIELD_READER(e, "n_tokens", false, p.read_i32(o.n_tokens));
  VOC_FIELD_READER(f, "text", false, p.read_string(o.text));
  std::array fields{a, b, c, d, e, f};
  return p.read_record("Word", fields, true);
}

bool read_token(Parser& p, Token& o) {
  VOC_FIELD_READER(a, "id", false, p.read_i32(o.id));
  VOC_FIELD_READER(b, "p", false, p.read_f32(o.p, true));
  VOC_FIELD_READER(c, "t0_ms", false, p.read_i64(o.t0_ms));
  VOC_FIELD_READER(d, "t1_ms", false, p.read_i64(o.t1_ms));
  VOC_FIELD_READER(e, "seg_index", false, p.read_i32(o.seg_index));
  VOC_FIELD_READER(f, "word_index", false, p.read_i32(o.word_index));
  VOC_FIELD_READER(g, "text", false, p.read_string(o.text));
  std::array fields{a, b, c, d, e, f, g};
  return p.read_record("Token", fields, true);
}

bool read_timings(Parser& p, Timings& o) {
  VOC_FIELD_READER(a, "load_ms", false, p.read_f32(o.load_ms));
  VOC_FIELD_READER(b, "mel_ms", false, p.read_f32(o.mel_ms));
  VOC_FIELD_READER(c, "encode_ms", false, p.read_f32(o.encode_ms));
  VOC_FIELD_READER(d, "decode_ms", false, p.read_f32(o.decode_ms));
  std::array fields{a, b, c, d};
  return p.read_record("Timings", fields, false);
}

bool read_transcript(Parser& p, Transcript& o) {
  VOC_FIELD_READER(a, "text", false, p.read_string(o.text));
  VOC_FIELD_READER(b, "raw_text", false, p.read_string(o.raw_text));
  VOC_FIELD_READER(c, "language", false, p.read_opt_string(o.language));
  VOC_FIELD_READER(d, "timestamp_kind", false, p.read_enum(o.timestamp_kind, "TimestampKind", kTimestampNames));
  VOC_FIELD_READER(e, "segments", false, p.read_list(o.segments, [&](Segment& v) { return read_segment(p, v); }));
  VOC_FIELD_READER(f, "speaker_segments", false,
                   p.read_list(o.speaker_segments, [&](SpeakerSegment& v) { return read_speaker_segment(p, v); }));
  VOC_FIELD_READER(g, "words", false, p.read_list(o.words, [&](Word& v) { return read_word(p, v); }));
  VOC_FIELD_READER(h, "tokens", false, p.read_list(o.tokens, [&](Token& v) { return read_token(p, v); }));
  VOC_FIELD_READER(i, "timings", false, read_timings(p, o.timings));
  std::array fields{a, b, c, d, e, f, g, h, i};
  return p.read_record("Transcript", fields, false);
}

bool read_compute_device(Parser& p, ComputeDevice& o) {
  VOC_FIELD_READER(a, "key", true, p.read_string(o.key));
  VOC_FIELD_READER(b, "description", true, p.read_string(o.description));
  VOC_FIELD_READER(c, "kind", true, p.read_string(o.kind));
  VOC_FIELD_READER(d, "is_gpu", true, p.read_bool(o.is_gpu));
  VOC_FIELD_READER(e, "memory_mb", true, p.read_f64(o.memory_mb));
  std::array fields{a, b, c, d, e};
  return p.read_record("ComputeDevice", fields, true);
}

bool read_load(Parser& p, request::Load& o) {
  std::string path;
  VOC_FIELD_READER(a, "path", true, p.read_string(path));
  VOC_FIELD_READER(b, "backend", true, p.read_enum(o.backend, "Backend", kBackendNames));
  VOC_FIELD_READER(c, "device", false, p.read_opt_string(o.device));
  std::array fields{a, b, c};
  if (!p.read_record("Load", fields, false)) return false;
  o.path = std::filesystem::path(path);
  return true;
}

bool read_stream_text(Parser& p, response::StreamText& o) {
  VOC_FIELD_READER(a, "committed", true, p.read_string(o.committed));
  VOC_FIELD_READER(b, "tentative", true, p.read_string(o.tentative));
  std::array fields{a, b};
  return p.read_record("StreamText", fields, false);
}

bool read_options_payload(Parser& p, std::string_view variant, RunOptions& o) {
  VOC_FIELD_READER(a, "options", true, read_run_options(p, o));
  std::array fields{a};
  return p.read_record(variant, fields, false);
}

#undef VOC_FIELD_READER

enum class PayloadKind { Unit, Struct, Newtype };

// A message: a bare variant name, or a one-member object named after the
// variant. `read_payload(index)` reads the payload of variant `index`.
template <std::size_t N, class F>
bool read_message(Parser& p, std::string_view type_name, const std::array<std::string_view, N>& names,
                  const std::array<PayloadKind, N>& kinds, std::size_t& chosen, F&& read_payload) {
  const int c = p.peek();
  auto find = [&](const std::string& name) -> bool {
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == name) {
        chosen = k;
        return true;
      }
    }
    return p.fail(wire::unknown_variant(name, names));
  };
  if (c == -1) return p.fail(syntax::eof_value);
  if (c == '"') {
    std::string name;
    if (!p.parse_string(name)) return false;
    if (!find(name)) return false;
    switch (kinds[chosen]) {
      case PayloadKind::Unit: return true;
      case PayloadKind::Struct: return p.fail(wire::invalid_type("unit variant", "struct variant"));
      case PayloadKind::Newtype: return p.fail(wire::invalid_type("unit variant", "newtype variant"));
    }
    return false;
  }
  if (c != '{') return p.invalid_type_here(std::format("enum {}", type_name));
  p.bump();
  const int k = p.peek();
  if (k == -1) return p.fail(syntax::eof_object);
  if (k == '}') {
    p.bump();
    return p.fail(wire::invalid_value(wire::unexpected_map, wire::expect_single_key_map));
  }
  if (k != '"') {
    p.bump();
    return p.fail(syntax::key_must_be_string);
  }
  std::string name;
  if (!p.parse_string(name)) return false;
  if (!find(name)) return false;
  const int colon = p.peek();
  if (colon == -1) return p.fail(syntax::eof_object);
  if (colon != ':') {
    p.bump();
    return p.fail(syntax::expected_colon);
  }
  p.bump();
  if (kinds[chosen] == PayloadKind::Unit) {
    if (p.peek() != 'n') return p.invalid_type_here(wire::expect_unit);
    if (!p.parse_literal("null")) return false;
  } else if (!read_payload(chosen)) {
    return false;
  }
  const int end = p.peek();
  if (end == -1) return p.fail(syntax::eof_object);
  p.bump();
  if (end != '}') return p.fail(syntax::expected_brace);
  return true;
}

template <class T, class F>
ReadResult<T> read_whole(std::string_view json, F&& read) {
  Parser p(json);
  T value{};
  if (!read(p, value) || !p.finish()) return std::unexpected(p.error_text());
  return value;
}

template <class T, class F>
ReadResult<std::vector<T>> read_array_of(std::string_view json, F&& element) {
  return read_whole<std::vector<T>>(json, [&](Parser& p, std::vector<T>& out) {
    return p.read_list(out, [&](T& v) { return element(p, v); });
  });
}

}  // namespace

ReadResult<Request> read_request(std::string_view json) {
  using K = PayloadKind;
  static constexpr std::array<K, 7> kinds{K::Unit, K::Struct, K::Struct, K::Struct, K::Unit, K::Unit, K::Unit};
  return read_whole<Request>(json, [&](Parser& p, Request& out) {
    std::size_t chosen = 0;
    request::Load load;
    RunOptions options;
    auto payload = [&](std::size_t index) {
      switch (index) {
        case 1: return read_load(p, load);
        case 2: return read_options_payload(p, "Run", options);
        case 3: return read_options_payload(p, "StreamBegin", options);
        default: return true;
      }
    };
    if (!read_message(p, "Request", kRequestNames, kinds, chosen, payload)) return false;
    switch (chosen) {
      case 0: out = request::Hello{}; break;
      case 1: out = std::move(load); break;
      case 2: out = request::Run{std::move(options)}; break;
      case 3: out = request::StreamBegin{std::move(options)}; break;
      case 4: out = request::StreamFeed{}; break;
      case 5: out = request::StreamFinish{}; break;
      default: out = request::StreamAbort{}; break;
    }
    return true;
  });
}

ReadResult<Response> read_response(std::string_view json) {
  using K = PayloadKind;
  static constexpr std::array<K, 7> kinds{K::Unit, K::Newtype, K::Newtype, K::Unit, K::Struct, K::Newtype, K::Newtype};
  return read_whole<Response>(json, [&](Parser& p, Response& out) {
    std::size_t chosen = 0;
    LoadedInfo info;
    Transcript transcript;
    response::StreamText text;
    std::string message;
    auto payload = [&](std::size_t index) {
      switch (index) {
        case 1: return read_loaded_info(p, info);
        case 2: return read_transcript(p, transcript);
        case 4: return read_stream_text(p, text);
        case 5: return read_transcript(p, transcript);
        case 6: return p.read_string(message);
        default: return true;
      }
    };
    if (!read_message(p, "Response", kResponseNames, kinds, chosen, payload)) return false;
    switch (chosen) {
      case 0: out = response::Hello{}; break;
      case 1: out = response::Loaded{std::move(info)}; break;
      case 2: out = response::Transcript{std::move(transcript)}; break;
      case 3: out = response::StreamOk{}; break;
      case 4: out = std::move(text); break;
      case 5: out = response::StreamFinal{std::move(transcript)}; break;
      default: out = response::Error{std::move(message)}; break;
    }
    return true;
  });
}

ReadResult<Segment> deserialize_segment(std::string_view json) { return read_whole<Segment>(json, read_segment); }
ReadResult<SpeakerSegment> deserialize_speaker_segment(std::string_view json) {
  return read_whole<SpeakerSegment>(json, read_speaker_segment);
}
ReadResult<Word> deserialize_word(std::string_view json) { return read_whole<Word>(json, read_word); }
ReadResult<Token> deserialize_token(std::string_view json) { return read_whole<Token>(json, read_token); }
ReadResult<ComputeDevice> deserialize_compute_device(std::string_view json) {
  return read_whole<ComputeDevice>(json, read_compute_device);
}

ReadResult<std::vector<Segment>> read_segment_array(std::string_view json) {
  return read_array_of<Segment>(json, read_segment);
}
ReadResult<std::vector<SpeakerSegment>> read_speaker_segment_array(std::string_view json) {
  return read_array_of<SpeakerSegment>(json, read_speaker_segment);
}
ReadResult<std::vector<Word>> read_word_array(std::string_view json) { return read_array_of<Word>(json, read_word); }
ReadResult<std::vector<Token>> read_token_array(std::string_view json) {
  return read_array_of<Token>(json, read_token);
}
ReadResult<std::vector<ComputeDevice>> read_compute_device_array(std::string_view json) {
  return read_array_of<ComputeDevice>(json, read_compute_device);
}
ReadResult<std::vector<ComputeDevice>> read_device_list(std::string_view json) {
  return read_compute_device_array(json);
}

ReadResult<Transcript> read_transcript(std::string_view json) {
  return read_whole<Transcript>(json, [](Parser& p, Transcript& t) { return read_transcript(p, t); });
}
ReadResult<RunOptions> read_run_options(std::string_view json) {
  return read_whole<RunOptions>(json, [](Parser& p, RunOptions& o) { return read_run_options(p, o); });
}

}  // namespace vocarin::protocol
