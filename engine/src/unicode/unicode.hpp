// The tokenizer's Unicode layer: a UTF-8 codec that throws on malformed
// input, the class of every code point (Unicode 15.1 general categories),
// the byte-level alphabet of byte-level BPE vocabularies, and the
// pre-tokenizers that cut text into the pieces BPE merges never cross.
//
// The codec accepts overlong forms and surrogate values as they decode: it
// serves the tokenizer, it is no UTF-8 validator for other uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace transcribe::unicode {

// Flag set of one code point: exactly one class bit in the low byte for
// every code point up to U+10FFFF (none above), plus WhiteSpace.
enum CodepointFlag : std::uint16_t {
  Unassigned = 0x0001,
  Number = 0x0002,
  Letter = 0x0004,
  Separator = 0x0008,
  Mark = 0x0010,
  Punctuation = 0x0020,
  Symbol = 0x0040,
  Other = 0x0080,
  WhiteSpace = 0x0100,
};

struct ClassTableEntry {
  std::uint32_t first;  // first code point of the run
  std::uint16_t flags;  // class bits (WhiteSpace is added at lookup)
};

// The compiled-in class table, ascending, ending with U+110000 / 0.
std::span<const ClassTableEntry> class_table();

// Decodes one character at `pos` and moves `pos` behind it.
std::uint32_t utf8_decode(std::string_view text, std::size_t& pos);
std::vector<std::uint32_t> utf8_to_codepoints(std::string_view text);
std::string utf8_encode(std::uint32_t cp);
// Sequence length from a lead byte's high four bits (continuations give 1).
int utf8_len(unsigned char lead);

std::uint16_t codepoint_flags(std::uint32_t cp);

struct ByteLevelTable {
  std::uint32_t codepoint[256];
  std::string text[256];
  std::unordered_map<std::uint32_t, std::uint8_t> byte_of;
};
const ByteLevelTable& unicode_byte_table();
// Byte that one byte-level character stands for, or -1.
int byte_of_unicode(std::string_view character);

// Splitters: cut positions (in code points) over [start, end), each the end
// of one piece; the last equals `end`.
using CutList = std::vector<std::size_t>;
CutList split_gpt2(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end);
CutList split_qwen2(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end);
CutList split_granite(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end);
CutList split_tekken(std::span<const std::uint32_t> cps, std::size_t start, std::size_t end);

// Tekken's case classes: upper-class is a letter other than a-z, or a mark.
bool is_upper_class(std::uint32_t cp);
// End of the cased word (upper-class run, then lower-class run) starting at
// `s`, or -1 when none starts there.
std::int64_t match_cased_word(std::span<const std::uint32_t> cps, std::size_t start,
                              std::size_t end, std::size_t s);

// Pre-tokenizers: pieces written in byte-level characters (raw: plain UTF-8).
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);
std::vector<std::string> pretokenize_raw(std::string_view text);

}  // namespace transcribe::unicode
