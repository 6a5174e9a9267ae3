/*
 * Wraps PCRE2 for the text passes. A Pattern holds a compiled expression; its find methods share
 * one search helper and return Match objects with byte offsets into the subject. The replace
 * methods leave the work to PCRE2 or, when the replacement depends on the match, splice the result
 * together here. A search that fails, for example at a limit, is kept apart internally from one
 * that finds nothing. The replace methods answer a failure with the unchanged subject, so a pass
 * loses its effect and not the user's text.
 */
#include "text/pattern.hpp"

// Must come before the include: it makes the unsuffixed PCRE2 names stand for the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <format>

#include "text/unicode/unicode.hpp"

namespace vocarin::text {

namespace {

// Far above what any pattern of the text passes needs on a dictation, far
// below what would stall a dictation for long.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 250'000;

// UTF with UCP makes \b, \s and \d follow Unicode, without which \b would not see Cyrillic letters
// as word characters. Invalid UTF-8 in the subject does not fail the call. Without multiline, $
// matches only at the very end, not before a last line break.
constexpr uint32_t kCompileOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX | PCRE2_DOLLAR_ENDONLY;

pcre2_code* mutable_code(const std::shared_ptr<const pcre2_real_code_8>& code) {
  return const_cast<pcre2_code*>(code.get());
}

// One match context for every call: it only holds the limits and is never
// changed after it is made, so threads may share it.
pcre2_match_context* match_context() {
  static pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c == nullptr) {
      std::fputs("static pattern: no memory for the match context\n", stderr);
      std::abort();
    }
    pcre2_set_match_limit(c, kMatchLimit);
    pcre2_set_depth_limit(c, kDepthLimit);
    return c;
  }();
  return context;
}

struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

MatchData make_match_data(const std::shared_ptr<const pcre2_real_code_8>& code) {
  return MatchData(pcre2_match_data_create_from_pattern(mutable_code(code), nullptr));
}

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (length < 0) return std::format("error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

// `none` ends a scan normally; `failed` means that the matches so far may be incomplete, so
// find_all drops them.
enum class Found { match, none, failed };

// One search from `from`; fills `offsets` on a match.
Found search(const std::shared_ptr<const pcre2_real_code_8>& code, pcre2_match_data* data,
             std::string_view subject, std::size_t from, std::vector<std::size_t>& offsets) {
  // The whole subject is passed with a start offset, not a shortened view, so that \b and ^ can
  // see what stands before the offset.
  const int rc = pcre2_match(mutable_code(code), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, 0, data, match_context());
  if (rc == PCRE2_ERROR_NOMATCH) return Found::none;
  if (rc <= 0) return Found::failed;  // a limit, or no room for the groups
  const uint32_t pairs = pcre2_get_ovector_count(data);
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  // rc is one more than the highest group that took part. With three groups of which only the
  // first matched, there are 4 pairs and rc is 2, so the last two pairs stay unset.
  offsets.assign(2 * static_cast<std::size_t>(pairs), PCRE2_UNSET);
  for (uint32_t i = 0; i < pairs && i < static_cast<uint32_t>(rc); ++i) {
    offsets[2 * i] = ovector[2 * i];
    offsets[2 * i + 1] = ovector[2 * i + 1];
  }
  // \K could put a match's start after its end or before the search start;
  // no pattern here uses it, and such a match is refused rather than looped on.
  if (offsets[1] < offsets[0] || offsets[0] < from) return Found::failed;
  return Found::match;
}

}  // namespace

// A group that the match did not use is unset; one that matched an empty stretch did take part and
// gives an empty view.
bool Match::took_part(std::size_t index) const {
  return 2 * index + 1 < offsets_.size() && offsets_[2 * index] != PCRE2_UNSET;
}

bool Match::took_part(std::string_view name) const {
  const auto index = group_index(name);
  return index && took_part(*index);
}

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (!took_part(index)) return std::nullopt;
  return subject_.substr(offsets_[2 * index], offsets_[2 * index + 1] - offsets_[2 * index]);
}

std::optional<std::string_view> Match::group(std::string_view name) const {
  const auto index = group_index(name);
  if (!index) return std::nullopt;
  return group(*index);
}

std::optional<std::size_t> Match::group_start(std::string_view name) const {
  const auto index = group_index(name);
  if (!index || !took_part(*index)) return std::nullopt;
  return offsets_[2 * *index];
}

std::optional<std::size_t> Match::group_end(std::string_view name) const {
  const auto index = group_index(name);
  if (!index || !took_part(*index)) return std::nullopt;
  return offsets_[2 * *index + 1];
}

std::optional<std::size_t> Match::group_index(std::string_view name) const {
  // PCRE2 reads the name up to a zero byte, which a string_view need not have.
  const std::string terminated(name);
  const int number = pcre2_substring_number_from_name(
      const_cast<pcre2_code*>(code_.get()), reinterpret_cast<PCRE2_SPTR>(terminated.c_str()));
  if (number < 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view text, uint32_t options) {
  struct ContextFree {
    void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
  };
  std::unique_ptr<pcre2_compile_context, ContextFree> context(pcre2_compile_context_create(nullptr));
  if (!context) return std::unexpected(std::string("no memory for the compile context"));
  // Fixes the line end that ^, $ and . go by, so it does not depend on how the library was built.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   kCompileOptions | options, &error, &error_offset, context.get());
  if (code == nullptr)
    return std::unexpected(std::format("{} at offset {}", error_text(error), error_offset));
  return Pattern(std::shared_ptr<const pcre2_real_code_8>(
      code, [](const pcre2_real_code_8* c) { pcre2_code_free(const_cast<pcre2_code*>(c)); }));
}

std::optional<Match> Pattern::find(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData data = make_match_data(code_);
  if (!data) return std::nullopt;
  std::vector<std::size_t> offsets;
  // No match and a failed search look the same to the caller here; find_all tells them apart with
  // an empty vector and nullopt.
  if (search(code_, data.get(), subject, from, offsets) != Found::match) return std::nullopt;
  return Match(subject, std::move(offsets), code_);
}

std::optional<std::vector<Match>> Pattern::find_all(std::string_view subject) const {
  MatchData data = make_match_data(code_);
  if (!data) return std::nullopt;
  std::vector<Match> matches;
  std::size_t from = 0;
  while (from <= subject.size()) {
    std::vector<std::size_t> offsets;
    const Found found = search(code_, data.get(), subject, from, offsets);
    if (found == Found::none) break;
    if (found == Found::failed) return std::nullopt;
    // Read out first, because the offsets are moved into the match below.
    const std::size_t start = offsets[0];
    const std::size_t end = offsets[1];
    matches.push_back(Match(subject, std::move(offsets), code_));
    if (end > start) {
      from = end;
    } else if (end < subject.size()) {
      // After an empty match the scan must step on, or it would find the same one again. It steps
      // a whole character: x* on "aé" matches empty at 0, 1 and 3, not between the two bytes of é.
      from = end + settings::decode_utf8_at(subject, end).size;
    } else {
      break;
    }
  }
  return matches;
}

std::string Pattern::substitute(std::string_view subject, std::string_view replacement,
                                uint32_t options) const {
  MatchData data = make_match_data(code_);
  if (!data) return std::string(subject);
  // A group that took no part counts as empty in the replacement instead of being an error, and a
  // buffer that is too small yields the length needed, which sizes the second attempt.
  options |= PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNSET_EMPTY;
  std::string out(subject.size() + replacement.size() + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        mutable_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
        options, data.get(), match_context(), reinterpret_cast<PCRE2_SPTR>(replacement.data()),
        replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) break;
    // `length` now holds the size needed, its terminating zero included.
    out.assign(length, '\0');
  }
  return std::string(subject);
}

std::string Pattern::replace_all(std::string_view subject, std::string_view replacement) const {
  return substitute(subject, replacement, PCRE2_SUBSTITUTE_GLOBAL);
}

std::string Pattern::replace_all_literal(std::string_view subject,
                                         std::string_view replacement) const {
  // With the literal option a "$" in the replacement is plain text and not a group reference.
  return substitute(subject, replacement, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL);
}

std::string Pattern::replace_first(std::string_view subject, std::string_view replacement) const {
  return substitute(subject, replacement, 0);
}

std::string Pattern::replace_each(std::string_view subject,
                                  const std::function<std::string(const Match&)>& decide) const {
  const auto matches = find_all(subject);
  if (!matches || matches->empty()) return std::string(subject);
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const Match& m : *matches) {
    // Copies the stretch between the previous match and this one. Matches come in order and do not
    // overlap, so `copied` never runs ahead of the next start.
    out.append(subject.substr(copied, m.start() - copied));
    out.append(decide(m));
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

// For patterns fixed in the program: one that does not compile ends the process when it is built.
// Where a pattern may be wrong, Pattern::compile returns the error instead.
Pattern static_pattern(std::string_view text) {
  auto pattern = Pattern::compile(text);
  if (!pattern) {
    std::fprintf(stderr, "static pattern: %s: %.*s\n", pattern.error().c_str(),
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return std::move(*pattern);
}

std::string escape_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    const bool ascii = byte < 0x80;
    const bool alnum = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= 'a' && byte <= 'z');
    // Letters and digits stay bare because a backslash can give them a meaning, as in \d. Bytes
    // from 0x80 up pass as they are, so multi-byte characters stay whole. "a.b" becomes "a\.b".
    if (ascii && !alnum) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

}  // namespace vocarin::text
