// Differential test: each splitter cuts generated text exactly where its
// regular expression (PCRE2, UTF + UCP) ends its matches. The generated
// text avoids what the splitters deliberately do differently: code points
// whose class changed after Unicode 15.1, letters that case-fold onto the
// ASCII contraction letters, and (for gpt2) whitespace runs of three or
// more.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <format>
#include <random>
#include <string>
#include <vector>

#include "unicode/unicode.hpp"

namespace u = transcribe::unicode;

namespace {

const char* const kGpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const char* const kQwen2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const char* const kGranite =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+|\s*[\r\n]+|\s+(?!\S)|\s+)";
// U: a letter other than a-z, or a mark; W: a letter other than A-Z, or a mark.
#define TEKKEN_U R"((?:\p{M}|(?![a-z])\p{L}))"
#define TEKKEN_W R"((?:\p{M}|(?![A-Z])\p{L}))"
const char* const kTekken = R"([^\r\n\p{L}\p{N}]?)" TEKKEN_U "*" TEKKEN_W R"(+|[^\r\n\p{L}\p{N}]?)" TEKKEN_U
    "+" TEKKEN_W R"(*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_) data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pattern() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  bool ok() const { return code_ && data_; }

  // Cut positions in code points: the end of each match, scanning on.
  u::CutList cuts(const std::string& text) {
    u::CutList out;
    PCRE2_SIZE at = 0;
    while (at < text.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), at, PCRE2_ANCHORED,
                           data_, nullptr);
      if (rc < 0) {  // no alternative matches here: one code point on its own
        std::size_t pos = at;
        u::utf8_decode(text, pos);
        at = pos;
      } else {
        at = pcre2_get_ovector_pointer(data_)[1];
      }
      out.push_back(u::utf8_to_codepoints(text.substr(0, at)).size());
    }
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

// Code points of every class, assigned long before Unicode 15.1.
const std::vector<std::uint32_t> kPool = {
    'a', 'b', 's', 't', 'r', 'e', 'v', 'm', 'l', 'd', 'A', 'S', 'T', 'R', 'E', 'V', 'M', 'L', 'D', 'Z',
    '0', '7', '\'', '\'', '.', ',', '!', '/', '$', '+', '_', '(', ' ', ' ', ' ', '\t', '\n', '\r', '\v',
    '\f', 0x85, 0xA0, 0x2003, 0x2028, 0x3000, 0x200B, 0xAD, 0xE9, 0xC9, 0xDF, 0x416, 0x436, 0x65E5,
    0x672C, 0x30FC, 0x661, 0x216B, 0xBD, 0x301, 0x903, 0x20AC, 0xA9, 0x1F600, 0xE000, 0x1C5, 0x2B0,
    0x10000, 0x1F, 0x7F};

bool is_space(std::uint32_t cp) { return u::codepoint_flags(cp) & u::WhiteSpace; }

std::string generate(std::mt19937& rng, bool limit_space_runs) {
  std::uniform_int_distribution<std::size_t> len(0, 24), pick(0, kPool.size() - 1);
  std::string text;
  int run = 0;
  for (std::size_t n = len(rng), i = 0; i < n; ++i) {
    std::uint32_t cp = kPool[pick(rng)];
    while (limit_space_runs && run >= 2 && is_space(cp)) cp = kPool[pick(rng)];
    run = is_space(cp) ? run + 1 : 0;
    text += u::utf8_encode(cp);
  }
  return text;
}

}  // namespace

TEST(SplitterPatterns, AgreeWithTheirRegularExpressions) {
  using Split = u::CutList (*)(std::span<const std::uint32_t>, std::size_t, std::size_t);
  const struct {
    const char* name;
    const char* pattern;
    Split split;
    bool limit_space_runs;
  } splitters[] = {
      {"gpt2", kGpt2, u::split_gpt2, true},
      {"qwen2", kQwen2, u::split_qwen2, false},
      {"granite", kGranite, u::split_granite, false},
      {"tekken", kTekken, u::split_tekken, false},
  };
  for (const auto& s : splitters) {
    Pattern pattern(s.pattern);
    ASSERT_TRUE(pattern.ok()) << s.name;
    std::mt19937 rng(1234);
    int failures = 0;
    for (int i = 0; i < 3000 && failures < 5; ++i) {
      const std::string text = generate(rng, s.limit_space_runs);
      const auto cps = u::utf8_to_codepoints(text);
      const auto mine = s.split(cps, 0, cps.size());
      const auto theirs = pattern.cuts(text);
      if (mine != theirs) {
        ++failures;
        std::string hex;
        for (auto cp : cps) hex += std::format("{:X} ", cp);
        ADD_FAILURE() << s.name << " differs on: " << hex;
      }
    }
  }
}
