/*
 * Runs clean_text over a table of dictations and compares the exact result. The rows cover filler
 * removal by language, the collapse of stutters, the repair of the capital at the start, and the
 * tidying of spaces and punctuation. They also show which of these still happen when cleanup is
 * switched off.
 */
#include "text/cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using vocarin::text::clean_text;

TEST(TextCleanup, Cases) {
  struct Case {
    std::string input;
    // Off keeps fillers and repeated words, yet spaces are still tidied: "uh  hello ,world" loses
    // the double space and the one before the comma, and "я я\n\tя" becomes "я я я".
    bool enabled;
    // Chooses the filler words. No value, "auto" and "" use Russian and English together; "RU_ru"
    // and "en-US" count as their main language; "de" removes none.
    std::optional<std::string> language;
    // Words to keep even if they are fillers. "Хм" protects "хм" in any case, but "хмм" does not,
    // as the whole word has to agree.
    std::vector<std::string> custom_words;
    std::string expected;
  };
  // A removed filler takes its comma along and hands its capital to the next word, so "Э-э,
  // привет" gives "Привет" while "uh, hello" stays small. Fillers go before stutters are
  // collapsed, which is why "я э-э я" ends as a single "я".
  const Case cases[] = {
      {"", true, "ru", {}, ""},
      {"Э-э, привет", true, "ru", {}, "Привет"},
      {"uh, hello", true, "en-US", {}, "hello"},
      {"эм, hmm, ok", true, std::nullopt, {}, "ok"},
      {"эм, hmm, ok", true, "de", {}, "эм, hmm, ok"},
      {"эм, hmm, ok", true, "auto", {}, "ok"},
      {"эм, hmm, ok", true, "", {}, "ok"},
      {"эм, hmm, ok", true, "RU_ru", {}, "hmm, ok"},
      {"эм, hmm, ok", true, "en", {}, "эм, ok"},
      {"хм, интересно", true, "ru", {"Хм"}, "хм, интересно"},
      {"хм, интересно", true, "ru", {"хмм"}, "интересно"},
      // a comma left at the end is no repair case
      {"Ээ ну эмм вот, ам, мм", true, "ru", {}, "Ну вот,"},
      {"uhm um umm er erm hmm uuhh okay", true, "en", {}, "okay"},
      // fillers only as whole words
      {"эмоции и umbrella", true, std::nullopt, {}, "эмоции и umbrella"},
      {"Я я я думаю", true, "ru", {}, "Я думаю"},
      {"Нет нет", true, "ru", {}, "Нет нет"},
      {"Мама мама", true, "ru", {}, "Мама мама"},
      {"10 10 раз", true, "ru", {}, "10 10 раз"},
      {"the the.", true, "en", {}, "the."},
      {"я, я", true, "ru", {}, "я, я"},
      {"я э-э я", true, "ru", {}, "я"},
      // stutters still collapse when no filler language is chosen
      {"ich ich bin", true, "de", {}, "ich bin"},
      {"Привет , мир ,, как дела ,.", true, "ru", {}, "Привет, мир, как дела."},
      {", ; начало", true, "ru", {}, "начало"},
      {"uh  hello ,world", false, "en", {}, "uh hello,world"},
      {"я я\n\tя", false, "ru", {}, "я я я"},
      {"э-э", true, "ru", {}, ""},
      {"Э-э, э", true, "ru", {}, ""},
      // a capital whose upper-case mapping is two characters
      {"Эм, ŉaa", true, "ru", {}, "\u02BCNaa"},
      // markers are neither space nor letters: they stay where they are
      {"Привет \uE001новая  строка\uE000дальше", true, "ru", {}, "Привет \uE001новая строка\uE000дальше"},
      {"э-э \uE001новая", true, "ru", {}, "\uE001новая"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> language;
    if (c.language) language = *c.language;
    EXPECT_EQ(clean_text(c.input, c.enabled, language, c.custom_words), c.expected)
        << "input: " << c.input << " language: " << c.language.value_or("<none>");
  }
}
