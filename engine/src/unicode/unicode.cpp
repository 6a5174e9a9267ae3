/*
 * Cuts UTF-8 text into the pieces a BPE encoder works on. The text becomes code points, a splitter
 * walks them from left to right and records the end offset of each piece, and pretokenize turns
 * the spans between the offsets back into strings, either as plain UTF-8 or in the printable
 * byte-level alphabet. The splitters are hand-written forms of regex alternatives: the first
 * branch that matches wins, so the order of the branches is part of the result. The flag table and
 * the byte table are built on first use and only read afterwards. Malformed UTF-8 surfaces as
 * std::invalid_argument, except in byte_of_unicode, which returns -1.
 */
#include "unicode/unicode.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace transcribe::unicode {

namespace {

// Run-length table: the flags of an entry hold from its `first` up to the `first` of the next
// entry. The entries must ascend, because both the expansion in FlagTable and the binary search in
// codepoint_flags rely on it.
constexpr ClassTableEntry kClassTable[] = {
#include "unicode/class_table.inc"
};

// Code points with the Unicode White_Space property, ascending.
constexpr std::array<std::uint32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_whitespace_cp(std::uint32_t cp) {
  return std::binary_search(kWhiteSpace.begin(), kWhiteSpace.end(), cp);
}

// Two views of the same data: `low` gives a direct lookup below 0x10000, where most text lies, and
// `entries` serves the search for higher code points.
struct FlagTable {
  std::vector<ClassTableEntry> entries;
  std::array<std::uint16_t, 0x10000> low{};

  FlagTable() : entries(std::begin(kClassTable), std::end(kClassTable)) {
    // The last entry has no successor to end its run, so this loop uses it just as the end of the
    // run before it.
    for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
      if (entries[i].first >= 0x10000) break;
      // A run that crosses 0x10000 is clipped here, which keeps the writes inside `low`.
      std::uint32_t stop = std::min<std::uint32_t>(entries[i + 1].first, 0x10000);
      for (std::uint32_t cp = entries[i].first; cp < stop; ++cp) low[cp] = entries[i].flags;
    }
    // Whitespace is a property apart from the general class, so it is added on top: a space keeps
    // its class bits and gains WhiteSpace.
    for (std::uint32_t cp : kWhiteSpace)
      if (cp < 0x10000) low[cp] |= WhiteSpace;
  }
};

// Initialisation of a function-local static is thread-safe, so the first callers may race here;
// later calls return the finished table.
const FlagTable& flag_table() {
  static const FlagTable table;
  return table;
}

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The raw entries, without the WhiteSpace bits that FlagTable adds from kWhiteSpace.
std::span<const ClassTableEntry> class_table() { return kClassTable; }

// Decodes the code point that starts at `pos` and moves `pos` past it. `pos` must be below
// text.size(), since the lead byte is read unchecked. On a throw `pos` keeps its value. Example:
// E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC and advances by 3.
std::uint32_t utf8_decode(std::string_view text, std::size_t& pos) {
  const std::size_t i = pos;
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = at(i);
  if (b < 0x80) {
    pos = i + 1;
    return b;
  }
  if ((b & 0xE0) == 0xC0) {
    if (i + 1 >= n || !is_cont(at(i + 1))) malformed("(2-byte)");
    pos = i + 2;
    return (std::uint32_t(b & 0x1F) << 6) | (at(i + 1) & 0x3F);
  }
  if ((b & 0xF0) == 0xE0) {
    if (i + 2 >= n || !is_cont(at(i + 1)) || !is_cont(at(i + 2))) malformed("(3-byte)");
    pos = i + 3;
    return (std::uint32_t(b & 0x0F) << 12) | (std::uint32_t(at(i + 1) & 0x3F) << 6) |
           (at(i + 2) & 0x3F);
  }
  if ((b & 0xF8) == 0xF0) {
    if (i + 3 >= n || !is_cont(at(i + 1)) || !is_cont(at(i + 2)) || !is_cont(at(i + 3)))
      malformed("(4-byte)");
    pos = i + 4;
    return (std::uint32_t(b & 0x07) << 18) | (std::uint32_t(at(i + 1) & 0x3F) << 12) |
           (std::uint32_t(at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
  }
  // Reached by a stray continuation byte (0x80 to 0xBF) or a lead of 0xF8 and above. malformed is
  // [[noreturn]], so no return value is needed.
  malformed("lead byte");
}

std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text) {
  std::vector<std::uint32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector does
  // not grow again.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8_decode(text, pos));
  return out;
}

// Inverse of utf8_decode for one code point; throws above 0x10FFFF. Example: 0xE9 gives 0xC0 | 3
// and 0x80 | 0x29, the bytes C3 A9.
std::string utf8_encode(std::uint32_t cp) {
  std::string s;
  if (cp <= 0x7F) {
    s += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return s;
}

// Sequence length read from the high four bits of the lead byte. Continuation bytes give 1, so a
// caller stepping by this length still moves forward when it starts inside a character.
int utf8_len(unsigned char lead) {
  static constexpr int kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return kLen[lead >> 4];
}

std::uint16_t codepoint_flags(std::uint32_t cp) {
  const FlagTable& t = flag_table();
  if (cp < 0x10000) return t.low[cp];
  std::size_t lo = 0, hi = t.entries.size();
  // Finds the last entry whose `first` is not above cp. `hi` stays exclusive, and the loop ends
  // when `lo` and `hi` are neighbours.
  while (lo + 1 < hi) {
    std::size_t mid = (lo + hi) / 2;
    if (cp < t.entries[mid].first)
      hi = mid;
    else
      lo = mid;
  }
  std::uint16_t f = t.entries[lo].flags;
  if (is_whitespace_cp(cp)) f |= WhiteSpace;
  return f;
}

// The byte-level alphabet, which gives each of the 256 bytes a code point of its own. The three
// ranges below stand for themselves; the other 68 bytes take 0x100 to 0x143 in byte order. Space
// (0x20) has 32 such bytes before it and so becomes 0x120; newline (0x0A) becomes 0x10A.
const ByteLevelTable& unicode_byte_table() {
  static const ByteLevelTable table = [] {
    ByteLevelTable t{};
    bool listed[256] = {};
    auto self = [&](int from, int to) {
      for (int b = from; b <= to; ++b) {
        t.codepoint[b] = static_cast<std::uint32_t>(b);
        listed[b] = true;
      }
    };
    self(0x21, 0x7E);
    self(0xA1, 0xAC);
    self(0xAE, 0xFF);
    std::uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b)
      if (!listed[b]) t.codepoint[b] = next++;
    t.byte_of.reserve(256);
    for (int b = 0; b < 256; ++b) {
      t.text[b] = utf8_encode(t.codepoint[b]);
      t.byte_of.emplace(t.codepoint[b], static_cast<std::uint8_t>(b));
    }
    return t;
  }();
  return table;
}

// Maps one alphabet character back to its byte, 0 to 255. Gives -1 for empty or malformed input,
// for more than one character, and for a character outside the alphabet.
int byte_of_unicode(std::string_view character) {
  if (character.empty()) return -1;
  std::uint32_t cp;
  try {
    std::size_t pos = 0;
    cp = utf8_decode(character, pos);
    if (pos != character.size()) return -1;
  } catch (const std::invalid_argument&) {
    return -1;
  }
  const auto& map = unicode_byte_table().byte_of;
  auto it = map.find(cp);
  return it == map.end() ? -1 : it->second;
}

// ---------------------------------------------------------------------------
// Splitters

namespace {

// Lies above the Unicode range, so a read outside the scanner's range equals no character that a
// rule compares with.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint16_t kClassBits = 0x00FF;

// Reads outside [start, end) give kNone and no flags.
class Scanner {
 public:
  Scanner(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end)
      : cps_(cps), start_(start), end_(std::min(end, cps.size())), last_(start) {}

  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  bool inside(std::size_t i) const { return i >= start_ && i < end_; }
  std::uint32_t cp(std::size_t i) const { return inside(i) ? cps_[i] : kNone; }
  std::uint16_t flags(std::size_t i) const { return inside(i) ? codepoint_flags(cps_[i]) : 0; }

  bool letter(std::size_t i) const { return flags(i) & Letter; }
  bool number(std::size_t i) const { return flags(i) & Number; }
  bool space(std::size_t i) const { return flags(i) & WhiteSpace; }
  // Neither letter, number nor whitespace, with a class (punctuation,
  // symbols, marks, separators and controls outside the whitespace set).
  bool rest(std::size_t i) const {
    std::uint16_t f = flags(i);
    return (f & (Letter | Number | WhiteSpace)) == 0 && (f & kClassBits) != 0;
  }
  bool crlf(std::size_t i) const {
    std::uint32_t c = cp(i);
    return c == '\r' || c == '\n';
  }

  // First index from `i` on where `pred` fails, or the end of the range. It returns `i` itself
  // when nothing matches.
  template <class Pred>
  std::size_t run(std::size_t i, Pred pred) const {
    while (i < end_ && pred(i)) ++i;
    return i;
  }

  // Ends a piece before index `e` and continues scanning there. A cut that does not pass the
  // previous one is not recorded, so the offsets strictly ascend and no piece is empty.
  void cut(std::size_t e) {
    if (e > last_) {
      cuts_.push_back(e);
      last_ = e;
    }
    pos_ = e;
  }
  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t p) { pos_ = p; }
  CutList take() { return std::move(cuts_); }

 private:
  std::span<const std::uint32_t> cps_;
  std::size_t start_, end_, last_;
  // Starts at 0 and not at `start_`, so a splitter has to call set_pos(start) before its loop.
  std::size_t pos_ = 0;
  CutList cuts_;
};

std::uint32_t ascii_lower(std::uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Contractions 's 't 'm 'd 're 've 'll after the apostrophe at p; returns
// the cut or 0.
std::size_t contraction(const Scanner& s, std::size_t p, bool fold) {
  // 0 can mean "no match" because a real cut is at least p + 2. Nothing is asked of the text after
  // the match: "'tis" is cut into "'t" and "is". With `fold`, ASCII capitals match too.
  if (s.cp(p) != '\'' || p + 1 >= s.end()) return 0;
  auto low = [&](std::size_t i) { return fold ? ascii_lower(s.cp(i)) : s.cp(i); };
  std::uint32_t a = low(p + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return p + 2;
  if (p + 2 < s.end()) {
    std::uint32_t b = low(p + 2);
    if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return p + 3;
  }
  return 0;
}

// Whitespace rule shared by qwen2, granite and tekken: `\s*[\r\n]+`, then
// `\s+(?!\S)`, then `\s+`.
std::size_t whitespace_cut(const Scanner& s, std::size_t p) {
  std::size_t w = s.run(p, [&](std::size_t i) { return s.space(i); });
  std::size_t n = w - p;
  std::size_t r = 0;
  // A line break wins: the cut goes after the last one in the run. For two spaces, a newline, two
  // spaces and "x", the first piece ends at offset 3.
  for (std::size_t i = p; i < w; ++i)
    if (s.crlf(i)) r = i + 1;
  if (r) return r;
  // Before other text the last whitespace is held back so that it can lead the next piece: three
  // spaces and "x" give two spaces, then " x".
  if (n >= 2 && p + n < s.end()) return p + n - 1;
  // No whitespace at p means no rule took this code point; it becomes a piece of its own, which
  // keeps the caller's loop moving.
  if (n == 0) return p + 1;
  return p + n;
}

enum class Flavour { Qwen2, Granite };

CutList split_qwen_like(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end,
                        Flavour flavour) {
  Scanner s(cps, start, end);
  s.set_pos(start);
  while (s.pos() < s.end()) {
    const std::size_t p = s.pos();
    const std::uint32_t c = s.cp(p);
    if (std::size_t e = contraction(s, p, true)) {
      s.cut(e);
      continue;
    }
    // One optional leading character, then letters. The run can start at p + 1 in both cases,
    // because p is either the first letter or the leading character, as in " word" or "(word".
    if (!s.crlf(p) && !s.number(p) && (s.letter(p) || s.letter(p + 1))) {
      s.cut(s.run(p + 1, [&](std::size_t i) { return s.letter(i); }));
      continue;
    }
    if (s.number(p)) {
      // Granite groups up to three digits, so "12345" gives "123" and "45"; Qwen2 makes a piece of
      // each digit.
      if (flavour == Flavour::Granite) {
        std::size_t e = p;
        while (e < s.end() && e - p < 3 && s.number(e)) ++e;
        s.cut(e);
      } else {
        s.cut(p + 1);
      }
      continue;
    }
    const std::uint16_t f = c == ' ' ? s.flags(p + 1) : s.flags(p);
    if ((f & (WhiteSpace | Letter | Number)) == 0 && (s.flags(p) & kClassBits) != 0) {
      std::size_t e = s.run(c == ' ' ? p + 1 : p, [&](std::size_t i) { return s.rest(i); });
      // Qwen2 keeps line breaks with the punctuation before them: "!!" and a newline form one
      // piece, where Granite makes two.
      if (flavour == Flavour::Qwen2) e = s.run(e, [&](std::size_t i) { return s.crlf(i); });
      s.cut(e);
      continue;
    }
    s.cut(whitespace_cut(s, p));
  }
  return s.take();
}

// Counterpart of is_upper_class. Marks and letters outside ASCII belong to both classes, since
// only A-Z is excluded here and only a-z there; match_cased_word has to allow for that overlap.
bool lower_class(std::uint32_t cp) {
  std::uint16_t f = codepoint_flags(cp);
  if (f & Mark) return true;
  return (f & Letter) && !(cp >= 'A' && cp <= 'Z');
}

}  // namespace

CutList split_gpt2(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end) {
  Scanner s(cps, start, end);
  s.set_pos(start);
  while (s.pos() < s.end()) {
    const std::size_t p = s.pos();
    const std::uint32_t c = s.cp(p);
    if (std::size_t e = contraction(s, p, false)) {
      s.cut(e);
      continue;
    }
    // An optional space joins the letters, digits or symbols that follow it, so " 2024" is one
    // piece.
    const std::size_t q = c == ' ' ? p + 1 : p;
    if (s.letter(q)) {
      s.cut(s.run(q, [&](std::size_t i) { return s.letter(i); }));
      continue;
    }
    if (s.number(q)) {
      s.cut(s.run(q, [&](std::size_t i) { return s.number(i); }));
      continue;
    }
    if (q < s.end() && s.rest(q)) {
      s.cut(s.run(q, [&](std::size_t i) { return s.rest(i); }));
      continue;
    }
    if (s.space(p)) {
      std::size_t w = s.run(p, [&](std::size_t i) { return s.space(i); });
      // Trailing whitespace stays whole, as no later piece could take its last code point.
      if (w == s.end()) {
        s.cut(w);
      } else if (w - p >= 2) {
        // Every whitespace code point but the last is a piece of its own;
        // the last one begins the next piece.
        for (std::size_t e = p + 1; e < w; ++e) s.cut(e);
      } else {
        s.cut(p + 1);
      }
      continue;
    }
    // Takes a code point without any flags alone, so that the loop advances.
    s.cut(p + 1);
  }
  return s.take();
}

CutList split_qwen2(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end) {
  return split_qwen_like(cps, start, end, Flavour::Qwen2);
}

CutList split_granite(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end) {
  return split_qwen_like(cps, start, end, Flavour::Granite);
}

bool is_upper_class(std::uint32_t cp) {
  std::uint16_t f = codepoint_flags(cp);
  if (f & Mark) return true;
  return (f & Letter) && !(cp >= 'a' && cp <= 'z');
}

// Matches `upper* lower+` at `s` and returns the end offset, or -1. "HTMLDoc" matches whole,
// "camelCase" stops after "camel", and "HELLO" gives -1.
std::int64_t match_cased_word(std::span<const std::uint32_t> cps, std::size_t start,
                              std::size_t end, std::size_t s) {
  Scanner sc(cps, start, end);
  auto upper = [&](std::size_t i) { return sc.inside(i) && is_upper_class(sc.cp(i)); };
  auto lower = [&](std::size_t i) { return sc.inside(i) && lower_class(sc.cp(i)); };
  if (!sc.inside(s)) return -1;
  std::size_t i = sc.run(s, upper);
  if (lower(i)) return static_cast<std::int64_t>(sc.run(i, lower));
  // Backtracking: the upper run may have swallowed code points that are also lower. It gives them
  // back from the right until one can serve as `lower+`. In "ÉA!" the run covers two letters, "A"
  // is not lower but "É" is, so the cut is 1.
  for (std::size_t k = i; k > s; --k)
    if (lower(k - 1)) return static_cast<std::int64_t>(k);
  return -1;
}

// Splits by case and has no contraction rule: "don't" gives "don" and "'t". Words holding a
// lower-class letter are tried before all-capital ones, and each form is tried with a leading
// character first.
CutList split_tekken(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end) {
  Scanner s(cps, start, end);
  auto upper = [&](std::size_t i) { return s.inside(i) && is_upper_class(s.cp(i)); };
  auto lower = [&](std::size_t i) { return s.inside(i) && lower_class(s.cp(i)); };
  // Wider than Scanner::rest, as it also accepts code points that have no class.
  auto neither = [&](std::size_t i) {
    return s.inside(i) && (s.flags(i) & (WhiteSpace | Letter | Number)) == 0;
  };
  s.set_pos(start);
  while (s.pos() < s.end()) {
    const std::size_t p = s.pos();
    const std::uint32_t c = s.cp(p);
    const bool prefix = !s.crlf(p) && !s.letter(p) && !s.number(p);
    if (prefix) {
      std::int64_t e = match_cased_word(cps, s.start(), s.end(), p + 1);
      if (e >= 0) {
        s.cut(static_cast<std::size_t>(e));
        continue;
      }
    }
    if (std::int64_t e = match_cased_word(cps, s.start(), s.end(), p); e >= 0) {
      s.cut(static_cast<std::size_t>(e));
      continue;
    }
    if (prefix && upper(p + 1)) {
      s.cut(s.run(s.run(p + 1, upper), lower));
      continue;
    }
    if (upper(p)) {
      s.cut(s.run(s.run(p, upper), lower));
      continue;
    }
    if (s.number(p)) {
      s.cut(p + 1);
      continue;
    }
    const std::size_t q = (c == ' ' && neither(p + 1)) ? p + 1 : p;
    if (neither(q)) {
      std::size_t e = s.run(q, neither);
      // Line breaks and slashes stick to the symbols before them, so "!", a newline and "/" form
      // one piece.
      e = s.run(e, [&](std::size_t i) { return s.crlf(i) || s.cp(i) == '/'; });
      s.cut(e);
      continue;
    }
    s.cut(whitespace_cut(s, p));
  }
  return s.take();
}

// ---------------------------------------------------------------------------
// Pre-tokenizers

namespace {

// Shared body of the pretokenize functions. The splitters run until they reach the end, so the
// last cut equals cps.size() and no text is left over.
std::vector<std::string> pretokenize(std::string_view text,
                                     CutList (*split)(std::span<const std::uint32_t>,
                                                      std::size_t, std::size_t),
                                     bool byte_level) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  const std::vector<std::uint32_t> cps = utf8_to_codepoints(text);
  const CutList cuts = split(cps, 0, cps.size());
  const ByteLevelTable* table = byte_level ? &unicode_byte_table() : nullptr;
  pieces.reserve(cuts.size());
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    std::string piece;
    piece.reserve((cut - from) * (byte_level ? 2 : 1));
    for (std::size_t i = from; i < cut; ++i) {
      std::string bytes = utf8_encode(cps[i]);
      if (!table) {
        piece += bytes;
        continue;
      }
      // Replaces bytes, not characters: "é" is C3 A9 and becomes the two characters U+00C3 and
      // U+00A9, four bytes of UTF-8. The merges and vocabulary of a byte-level model are looked up
      // in this form.
      for (unsigned char b : bytes) piece += table->text[b];
    }
    pieces.push_back(std::move(piece));
    from = cut;
  }
  return pieces;
}

}  // namespace

std::vector<std::string> pretokenize_gpt2(std::string_view text) {
  return pretokenize(text, split_gpt2, true);
}
std::vector<std::string> pretokenize_qwen2(std::string_view text) {
  return pretokenize(text, split_qwen2, true);
}
std::vector<std::string> pretokenize_granite(std::string_view text) {
  return pretokenize(text, split_granite, true);
}
std::vector<std::string> pretokenize_tekken(std::string_view text) {
  return pretokenize(text, split_tekken, true);
}
// Same cuts as pretokenize_gpt2, but the pieces stay plain UTF-8.
std::vector<std::string> pretokenize_raw(std::string_view text) {
  return pretokenize(text, split_gpt2, false);
}

}  // namespace transcribe::unicode
