/*
 * One matcher walks a sequence byte by byte and reports how far it got; validation, measuring and
 * repair all rest on it, so they agree on what is well-formed. Validation stops at the first
 * failure, while repair writes a replacement and resumes where the match broke.
 */
#include "lib/base/wire/utf8.hpp"

namespace vocarin::protocol {

namespace {

// How many bytes of a well-formed sequence the prefix `s` matches; `complete`
// tells whether they form a whole sequence.
std::size_t matched_prefix(std::string_view s, bool& complete) {
  complete = false;
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Only the second byte's range narrows: after E0 a byte below A0 would be an overlong form,
    // after ED one above 9F a surrogate.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= s.size()) return i;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return i;
  }
  complete = true;
  return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  bool complete = false;
  const std::size_t n = matched_prefix(s, complete);
  return complete ? n : 0;
}

bool utf8_valid(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    bool complete = false;
    const std::size_t n = matched_prefix(s.substr(i), complete);
    if (complete) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // A byte that starts nothing matches 0, yet one must be consumed or the loop would never
      // end. E2 82 41 matches 2, gives one U+FFFD and resumes at 41.
      i += n == 0 ? 1 : n;
    }
  }
  return out;
}

std::string sanitize_c_text(const char* text) {
  if (text == nullptr) return {};
  return sanitize_utf8(text);
}

}  // namespace vocarin::protocol
