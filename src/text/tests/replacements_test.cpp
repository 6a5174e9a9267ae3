#include "text/replacements.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vocarin::settings::Replacement;
using vocarin::settings::Snippet;
using vocarin::text::apply_replacements;
using vocarin::text::expand_snippet;
using vocarin::text::snippet_key;

TEST(TextReplacements, Cases) {
  struct Case {
    std::vector<Replacement> rules;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {{{"гугл", "Google"}}, "Гугл и гугл", "Google и Google"},
      {{{"гугл", "Google"}}, "гуглить", "гуглить"},
      {{{" a.b ", "X"}}, "a.b и axb", "X и axb"},
      {{{"ну", ""}}, "мир ну дом", "мир  дом"},
      {{{"a", "b"}, {"b", "c"}}, "a", "c"},
      {{{"x", "$1"}}, "x y", "$1 y"},
      {{{"x", "\\0"}}, "x", "\\0"},
      {{{"джипиэс", "GPS"}}, "ДжипиЭс рядом", "GPS рядом"},
      // a marker is no word character: the boundary lies next to it
      {{{"строка", "line"}}, "\uE001строка\uE000", "\uE001line\uE000"},
      // a `from` that ends in a non-word character needs a word character after it
      {{{"т.д.", "и так далее"}}, "и т.д.", "и т.д."},
      {{{"т.д.", "и так далее"}}, "и т.д.x", "и и так далееx"},
      {{{"   ", "x"}}, "a   b", "a   b"},
      {{}, "как есть", "как есть"},
      {{{"мир", "world"}}, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_replacements(c.input, c.rules), c.expected) << c.input;
}

TEST(TextReplacements, LongRuleOfMetacharactersMatchesItselfLiterally) {
  std::string from;
  while (from.size() < 200) from += R"(.*+?()[]{}|^$\/-)";
  from.resize(200);
  // The text puts word characters on both sides, where the word boundaries
  // of a rule that starts and ends with non-word characters can hold.
  const std::string text = "a" + from + "b и ab";
  EXPECT_EQ(apply_replacements(text, std::vector<Replacement>{{from, "!"}}), "a!b и ab");
}

TEST(TextReplacements, RuleThatCannotCompileIsSkipped) {
  // A `from` that is not valid UTF-8 makes a pattern PCRE2 refuses.
  const std::vector<Replacement> rules = {{"\xFF\xFE", "bad"}, {"мир", "world"}};
  EXPECT_EQ(apply_replacements("мир \xFF\xFE", rules), "world \xFF\xFE");
}

TEST(TextSnippets, Key) {
  EXPECT_EQ(snippet_key("  «Ёлка,   Зелёная»!… "), "елка, зеленая");
  EXPECT_EQ(snippet_key("(-'\"…)"), "");
  EXPECT_EQ(snippet_key("Шаблоны\tПодпись!"), "шаблоны подпись");
}

TEST(TextSnippets, Cases) {
  const std::vector<Snippet> snippets = {
      {"Подпись", "С уважением, Иван"},
      {"Ёлка", "ёлочка"},
      {"шаблоны адрес", "точный адрес"},
      {"адрес", "просто адрес"},
      {"Подпись", "второй с тем же ключом"},
  };
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"подпись", "С уважением, Иван"},
      {"Подпись.", "С уважением, Иван"},
      {"«Подпись»", "С уважением, Иван"},
      {"Шаблоны подпись!", "С уважением, Иван"},
      {"моя подпись", "моя подпись"},
      {"елка", "ёлочка"},
      {"Шаблоны адрес", "точный адрес"},
      {"шаблоны  шаблоны адрес", "точный адрес"},
      {"шаблоны", "шаблоны"},
      {"?!...", "?!..."},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_snippet(c.input, snippets), c.expected) << c.input;
  EXPECT_EQ(expand_snippet("подпись", {}), "подпись");
}
