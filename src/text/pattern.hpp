#pragma once
// Regular expressions of the text passes: PCRE2 in UTF mode with Unicode
// properties, so that \b \w \s \d know Cyrillic and every other script, and
// the two private-use markers that carry pause information through the text.
//
// Every pattern is compiled with:
//   - PCRE2_UTF | PCRE2_UCP: Unicode-aware classes and case folding;
//   - PCRE2_MATCH_INVALID_UTF: a stray byte in a text never fails a match,
//     it simply matches nothing but itself;
//   - PCRE2_ALT_CIRCUMFLEX: under (?m), "^" also matches after a line break
//     at the very end of the text;
//   - PCRE2_DOLLAR_ENDONLY: outside multi-line mode, "$" matches only at the
//     very end (not before a final line break);
//   - LF as the only newline.
// Inline flags ((?i), (?im)), named groups (?P<name>...) and leftmost-first
// alternation come from PCRE2 itself.
//
// Every match runs under a match limit and a depth limit. A call that hits
// either gives back its input unchanged (replacements) or nothing (searches);
// it never crashes or loops.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace vocarin::text {

// Put where a recording's chunks join after a long pause: a new paragraph.
inline constexpr std::string_view PARAGRAPH_MARKER = "\xEE\x80\x80";  // U+E000
// Put before a spoken line or paragraph command that followed a pause.
inline constexpr std::string_view PAUSE_MARKER = "\xEE\x80\x81";  // U+E001

// One match: the whole match (group 0) and its capture groups, as byte
// offsets into the subject it was found in. It views that subject, so it is
// valid only while the subject lives.
class Match {
 public:
  std::size_t start() const { return offsets_[0]; }
  std::size_t end() const { return offsets_[1]; }
  std::string_view text() const { return subject_.substr(start(), end() - start()); }

  // Whether group `index` (or the named group) took part in the match.
  bool took_part(std::size_t index) const;
  bool took_part(std::string_view name) const;
  // The group's text; nothing when it did not take part (or does not exist).
  std::optional<std::string_view> group(std::size_t index) const;
  std::optional<std::string_view> group(std::string_view name) const;
  // The group's byte offsets; nothing when it did not take part.
  std::optional<std::size_t> group_start(std::string_view name) const;
  std::optional<std::size_t> group_end(std::string_view name) const;

 private:
  friend class Pattern;
  Match(std::string_view subject, std::vector<std::size_t> offsets,
        std::shared_ptr<const pcre2_real_code_8> code)
      : subject_(subject), offsets_(std::move(offsets)), code_(std::move(code)) {}
  std::optional<std::size_t> group_index(std::string_view name) const;

  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start, end per group; PCRE2_UNSET when unset
  std::shared_ptr<const pcre2_real_code_8> code_;
};

// A compiled pattern: shared and read-only, so one Pattern may be used from
// any number of threads at once (each call makes its own match data).
class Pattern {
 public:
  // Compiles `text` with the conventions above plus `options` (PCRE2 compile
  // options, for example PCRE2_CASELESS). The error names PCRE2's message
  // and the offset.
  static std::expected<Pattern, std::string> compile(std::string_view text, uint32_t options = 0);

  // The first match at or after byte `from`; nothing when there is none or
  // a limit was hit.
  std::optional<Match> find(std::string_view subject, std::size_t from = 0) const;
  bool matches(std::string_view subject) const { return find(subject).has_value(); }

  // Every non-overlapping match, left to right. After an empty match the
  // search moves on by one character. Nothing when a limit was hit.
  std::optional<std::vector<Match>> find_all(std::string_view subject) const;

  // Every match replaced by `replacement`, where "$1", "${name}" and "$$"
  // are expanded (a group that did not take part gives the empty text).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Every match replaced by `replacement` taken literally.
  std::string replace_all_literal(std::string_view subject, std::string_view replacement) const;
  // The first match only, replaced by the template `replacement`.
  std::string replace_first(std::string_view subject, std::string_view replacement) const;

  // Every match replaced by what `decide` returns for it.
  std::string replace_each(std::string_view subject,
                           const std::function<std::string(const Match&)>& decide) const;

 private:
  explicit Pattern(std::shared_ptr<const pcre2_real_code_8> code) : code_(std::move(code)) {}
  std::string substitute(std::string_view subject, std::string_view replacement,
                         uint32_t options) const;

  std::shared_ptr<const pcre2_real_code_8> code_;
};

// Compiles one of the program's own fixed patterns. Such a pattern is a
// constant, so a failure is a defect: it prints "static pattern: " with
// PCRE2's message and aborts. Keep the result in a function-local static so
// that each pattern is built once:
//   static const Pattern p = static_pattern("...");
Pattern static_pattern(std::string_view text);

// `text` as a pattern that matches it literally: a backslash before every
// ASCII character that is not a letter or digit; letters, digits and
// non-ASCII characters as they are.
std::string escape_literal(std::string_view text);

}  // namespace vocarin::text
