/*
 * Checks how spoken or written enumerations become list lines. Words, ordinals and digits are read
 * as numbers, and a list forms only from items that count up from one. The style changes nothing
 * but the mark put before each item. One test pins the order of the number words, the other
 * compares whole texts.
 */
#include "text/format/lists.hpp"

#include <gtest/gtest.h>

#include <string>

using vocarin::settings::ListStyle;
using vocarin::text::format_spoken_lists;
using vocarin::text::list_cardinals;

// Length is counted in UTF-8 bytes: "три" has six and so precedes "three" with five. Words of
// equal length follow their value, as "один", "пять", "семь" do.
TEST(TextLists, CardinalsLongestFirst) {
  EXPECT_EQ(list_cardinals(),
            "четыре|восемь|девять|десять|шесть|один|одна|одно|пять|семь|два|две|три|three|seven|"
            "eight|four|five|nine|one|two|six|ten");
}

TEST(TextLists, Cases) {
  struct Case {
    std::string input;
    ListStyle style;
    std::string expected;
  };
  // At least two items are needed, beginning with one, so "Пункт один: молоко." and a list that
  // opens with two stay as they are. In one, three, two the three is not the expected number and
  // remains text of item one; the two then continues the list. A number before the first item, as
  // in "Четвёртое молоко", stays as ordinary text. A comma or semicolon before the next item is
  // dropped, a full stop is kept.
  const Case cases[] = {
      {"Купить: пункт один молоко, пункт два хлеб, пункт три яйца.", ListStyle::number_dot,
       "Купить:\n1. молоко\n2. хлеб\n3. яйца."},
      {"Купить: пункт один молоко, пункт два хлеб, пункт три яйца.", ListStyle::bullet,
       "Купить:\n\u2022 молоко\n\u2022 хлеб\n\u2022 яйца."},
      {"Первое: молоко. Второе: хлеб.", ListStyle::dash, "- молоко.\n- хлеб."},
      {"1. молоко, 2. хлеб", ListStyle::number_dot, "1. молоко\n2. хлеб"},
      {"1. молоко, 2. хлеб", ListStyle::number_paren, "1) молоко\n2) хлеб"},
      {"Пункт один: молоко.", ListStyle::number_dot, "Пункт один: молоко."},
      {"Пункт два хлеб, пункт один молоко", ListStyle::number_dot,
       "Пункт два хлеб, пункт один молоко"},
      {"Пункт один молоко, пункт три сыр, пункт два хлеб", ListStyle::number_dot,
       "1. молоко, пункт три сыр\n2. хлеб"},
      {"Первая строка. Вторая строка.", ListStyle::number_dot, "1. строка.\n2. строка."},
      {"Список:\nпункт один молоко\nпункт два хлеб", ListStyle::number_dot,
       "Список:\n\n1. молоко\n\n2. хлеб"},
      {"Пункт 123 молоко, пункт 2 хлеб", ListStyle::number_dot, "Пункт 123 молоко, пункт 2 хлеб"},
      {"Item one: milk; item TWO: bread; number 3 eggs", ListStyle::number_paren,
       "1) milk\n2) bread\n3) eggs"},
      {"First, milk. Second, bread", ListStyle::dash, "- milk.\n- bread"},
      {"Номер 1 молоко, номер 2 хлеб", ListStyle::number_dot, "1. молоко\n2. хлеб"},
      {"Четвёртое молоко, пункт один сыр, пункт два хлеб", ListStyle::number_dot,
       "Четвёртое молоко\n1. сыр\n2. хлеб"},
      // a digit outside ASCII has value 0 and is no item
      {"Пункт \u0661 молоко, пункт 2 хлеб", ListStyle::number_dot,
       "Пункт \u0661 молоко, пункт 2 хлеб"},
      // text after the last item's line break is that item's tail
      {"пункт один а, пункт два б\nдальше  ", ListStyle::number_dot, "1. а\n2. б\nдальше"},
      {"", ListStyle::number_dot, ""},
  };
  // The input is printed on failure because the rows have no names.
  for (const Case& c : cases)
    EXPECT_EQ(format_spoken_lists(c.input, c.style), c.expected) << c.input;
}
