/*
 * Checks the regular expression wrapper that the text passes build on: its matching conventions,
 * searches, capture groups, replacements and the escaping of literal text. Other tests cover what
 * happens at the edges, namely a pattern that does not compile, a match that runs into its limits,
 * and bytes that are not UTF-8. One Pattern is also used from several threads at once, since it is
 * meant to be shared.
 */
#include "text/pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Needed before pcre2.h; the test itself uses that header only for PCRE2_CASELESS.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

using vocarin::text::escape_literal;
using vocarin::text::Pattern;
using vocarin::text::PAUSE_MARKER;
using vocarin::text::PARAGRAPH_MARKER;
using vocarin::text::static_pattern;

namespace {

std::string first_match(std::string_view pattern, std::string_view subject) {
  const Pattern p = static_pattern(pattern);
  const auto m = p.find(subject);
  return m ? std::string(m->text()) : std::string("<none>");
}

}  // namespace

TEST(TextPattern, MarkersAreTheTwoPrivateUseCharacters) {
  EXPECT_EQ(PARAGRAPH_MARKER, "\xEE\x80\x80");
  EXPECT_EQ(PAUSE_MARKER, "\xEE\x80\x81");
  // Compares the same constants as code points, which ties the raw bytes to U+E000 and U+E001.
  EXPECT_EQ(PARAGRAPH_MARKER, "\uE000");
  EXPECT_EQ(PAUSE_MARKER, "\uE001");
}

TEST(TextPattern, Conventions) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* match;  // "<none>" for no match
  };
  // The two rows with "$" differ only in (?m): without it the end of the text alone counts, so
  // "a$" fails on "a\n", while with it the place before a line break counts too.
  const Case cases[] = {
      // a marker is neither a word character nor white space
      {R"(\bстрока\b)", "\uE001строка", "строка"},
      {R"(\w)", "\uE000\uE001", "<none>"},
      {R"(\s)", "\uE000\uE001", "<none>"},
      // Unicode case folding
      {R"((?i)новая строка)", "НОВАЯ СТРОКА", "НОВАЯ СТРОКА"},
      {R"((?i)ёлка)", "ЁЛКА", "ЁЛКА"},
      // leftmost-first, not longest
      {"a|ab", "ab", "a"},
      // Unicode classes
      {R"(\s)", "a\u3000b", "\u3000"},
      {R"(\s)", "a\u00A0b", "\u00A0"},
      {R"(\d)", "x\u0663", "\u0663"},
      {R"(\w+)", "привет", "привет"},
      {R"(\bмир\b)", "миру мир", "мир"},
      // named groups in the (?P<name>) form, inline multi-line flags
      {R"((?im)(?P<pre>^|[.])x)", "a\nX", "X"},
      // "^" under (?m) also after a final line break; "$" only at the very end
      {R"((?m)^)", "a\n", ""},
      {R"(a$)", "a\n", "<none>"},
      {R"((?m)a$)", "a\nb", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_match(c.pattern, c.subject), c.match) << c.pattern;
}

TEST(TextPattern, CaretAfterAFinalLineBreak) {
  const Pattern p = static_pattern("(?m)^");
  const auto all = p.find_all("a\n");
  ASSERT_TRUE(all);
  // One match at the start and one at offset 2, which is the end of the subject, after its line
  // break. Without PCRE2_ALT_CIRCUMFLEX the second would be missing.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].start(), 2u);
}

TEST(TextPattern, FindAllIsLeftToRightAndMovesOnAfterEmptyMatches) {
  const Pattern words = static_pattern(R"(\w+)");
  const auto all = words.find_all("раз, два три");
  ASSERT_TRUE(all);
  std::vector<std::string> got;
  for (const auto& m : *all) got.emplace_back(m.text());
  EXPECT_EQ(got, (std::vector<std::string>{"раз", "два", "три"}));

  // An empty pattern matches before every character and at the end: the
  // search steps over whole characters, never into one.
  const Pattern empty = static_pattern("");
  const auto gaps = empty.find_all("яz");
  ASSERT_TRUE(gaps);
  std::vector<std::size_t> starts;
  for (const auto& m : *gaps) starts.push_back(m.start());
  // "я" takes two bytes, so the gaps lie at 0, 2 and 3; a match at 1 would be inside the
  // character.
  EXPECT_EQ(starts, (std::vector<std::size_t>{0, 2, 3}));
}

TEST(TextPattern, GroupsTellWhetherTheyTookPart) {
  // Only one branch can match, so for "abc" group 1 exists but stays unset, while group 2 holds
  // the text and can be reached by name or number.
  const Pattern p = static_pattern(R"((?P<d>\d+)|(?P<w>[a-z]+))");
  const auto m = p.find("abc");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->took_part("d"));
  EXPECT_FALSE(m->group("d"));
  EXPECT_TRUE(m->took_part("w"));
  EXPECT_EQ(m->group("w"), "abc");
  EXPECT_EQ(m->group(2), "abc");
  // A name the pattern does not have reads like a group that took no part.
  EXPECT_FALSE(m->group("missing"));
  EXPECT_EQ(m->group_start("w"), 0u);
  EXPECT_EQ(m->group_end("w"), 3u);
}

TEST(TextPattern, Replacements) {
  const Pattern spaces = static_pattern(R"(\s+([,.]))");
  // Two matches, " ," and "  .", each replaced by the punctuation it captured.
  EXPECT_EQ(spaces.replace_all("a , b  .", "$1"), "a, b.");
  // a group that did not take part expands to nothing
  const Pattern optional = static_pattern("(x)?y");
  EXPECT_EQ(optional.replace_all("y xy", "[$1]"), "[] [x]");
  // literal text is inserted verbatim
  const Pattern word = static_pattern(R"(\bb\b)");
  // The same "$1" that replace_all would expand must come out as plain characters here.
  EXPECT_EQ(word.replace_all_literal("a b c b", "$1"), "a $1 c $1");
  EXPECT_EQ(word.replace_all_literal("a b", "\\0${x}"), "a \\0${x}");
  // only the first match
  const Pattern lead = static_pattern(R"(^[\s,;:]+)");
  // The class takes all four leading characters in one match, so a single replacement is enough.
  EXPECT_EQ(lead.replace_first(", ; начало", ""), "начало");
  EXPECT_EQ(word.replace_first("b b", "c"), "c b");
  // no match leaves the text as it was; so does an empty text
  EXPECT_EQ(word.replace_all("xyz", "c"), "xyz");
  EXPECT_EQ(word.replace_all("", "c"), "");
  // results larger than the first buffer guess
  const std::string many(500, 'b');
  const Pattern each = static_pattern("b");
  // 500 matches of one byte each become 16 bytes, so the result is 8000 bytes long, far more than
  // the subject.
  EXPECT_EQ(each.replace_all_literal(many, "long replacement").size(), 500u * 16u);
}

TEST(TextPattern, ReplaceEachLetsTheCallerDecide) {
  const Pattern digits = static_pattern(R"(\d+)");
  // The callback sees each match in turn; returning its own text, as for "1" and "333", leaves
  // that place unchanged.
  const std::string out = digits.replace_each("1 22 333", [](const vocarin::text::Match& m) {
    return m.text().size() == 2 ? std::string("two") : std::string(m.text());
  });
  EXPECT_EQ(out, "1 two 333");
}

TEST(TextPattern, CompileReportsErrors) {
  const auto bad = Pattern::compile("(unclosed");
  ASSERT_FALSE(bad);
  // Looks for one word only, so the test does not depend on PCRE2's exact message.
  EXPECT_NE(bad.error().find("offset"), std::string::npos);
  const auto caseless = Pattern::compile("привет", PCRE2_CASELESS);
  ASSERT_TRUE(caseless);
  EXPECT_TRUE(caseless->matches("ПРИВЕТ"));
}

TEST(TextPattern, LimitsLeaveTheTextUnchanged) {
  // Catastrophic backtracking: the match limit ends it, the text survives.
  const Pattern p = static_pattern(R"((?:a|a)+$)");
  // Either branch can take each "a", so 60 of them can be split in about 2^60 ways, and the "b" at
  // the end makes every one of them fail at "$".
  const std::string subject = std::string(60, 'a') + "b";
  EXPECT_EQ(p.replace_all(subject, "x"), subject);
  EXPECT_EQ(p.replace_each(subject, [](const auto&) { return std::string("x"); }), subject);
  // Tests the optional and not the vector: a list with no matches in it would fail here, because a
  // limit has to be reported as no value.
  EXPECT_FALSE(p.find_all(subject));
  EXPECT_FALSE(p.find(subject));
}

TEST(TextPattern, InvalidUtf8DoesNotStopMatching) {
  const Pattern p = static_pattern(R"(\s+)");
  // 0xFF cannot occur in valid UTF-8. The spaces on both sides of it are still found, and the
  // double one after it shrinks to one.
  EXPECT_EQ(p.replace_all("a \xFF  b", " "), "a \xFF b");
}

TEST(TextPattern, EscapeLiteral) {
  EXPECT_EQ(escape_literal("a.b"), "a\\.b");
  EXPECT_EQ(escape_literal("Zz09"), "Zz09");
  // The space is escaped as well, while the Cyrillic letters stay bare.
  EXPECT_EQ(escape_literal("т.д. ($)"), "т\\.д\\.\\ \\(\\$\\)");
  // every ASCII metacharacter, and more, matches itself
  std::string all;
  // The line holds all 32 ASCII punctuation characters and the space; ten copies make 330 bytes,
  // and 660 once escaped.
  for (int i = 0; i < 10; ++i) all += R"(.^$*+?()[]{}\|/-#&~ !"',:;<=>@_`%)";
  ASSERT_GE(all.size(), 200u);
  const auto p = Pattern::compile(escape_literal(all));
  ASSERT_TRUE(p) << p.error();
  // The letters around it show that the match begins and ends exactly where the literal does.
  const std::string subject = "x" + all + "y";
  const auto m = p->find(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text(), all);
}

TEST(TextPattern, SharedAcrossThreads) {
  const Pattern p = static_pattern(R"((?i)\bнов\w+)");
  std::vector<std::jthread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (p.replace_all("Новая новость", "x") != "x x") ++failures[t];
      }
    });
  }
  // Joins the threads before the counters are read. It also protects `failures`, which is declared
  // after `threads` and would otherwise be destroyed while they could still be writing to it.
  threads.clear();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// The call runs in a child process, because it aborts; the second argument is looked for in what
// the child prints to stderr. GoogleTest runs suites whose names end in DeathTest first, ahead of
// the tests that start threads.
TEST(TextPatternDeathTest, StaticPatternThatCannotCompileAborts) {
  EXPECT_DEATH(static_pattern("(?P<"), "static pattern");
}
