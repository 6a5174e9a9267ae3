/*
 * Checks how format_voice_commands turns spoken line and paragraph commands and the two pause
 * markers into line breaks. A command counts when punctuation sets it off or a pause marker stands
 * before it; otherwise its words stay in the text. The tests start with lists off, go on to the
 * separate switches, and end with the list pass working on the breaks that commands have made.
 */
#include "text/format/commands.hpp"

#include <gtest/gtest.h>

#include <string>

using vocarin::settings::Settings;
using vocarin::text::format_voice_commands;

TEST(TextCommands, BothCommandsOnListsOff) {
  Settings settings;
  // Lists are on by default and would rewrite numbered phrases, so they are turned off to show the
  // commands alone.
  settings.fmt_lists = false;
  struct Case {
    std::string input;
    std::string expected;
  };
  // A full stop or exclamation mark before a command stays, while a comma, colon or semicolon
  // goes: "Привет, новая строка, как дела" gives "Привет", a break, "как дела". Breaks at either
  // end of the text are trimmed, so a command that opens or closes it leaves nothing behind.
  const Case cases[] = {
      {"Первая строка. Новая строка. Вторая строка.", "Первая строка.\nВторая строка."},
      {"Привет, новая строка, как дела", "Привет\nкак дела"},
      {"Привет новая строка как дела", "Привет новая строка как дела"},
      {"Привет \uE001новая строка как дела", "Привет\nкак дела"},
      {"Привет, \uE001новая строка, как дела", "Привет\nкак дела"},
      {"New paragraph. Text", "Text"},
      {"Итак! Новый абзац. Далее.", "Итак!\n\nДалее."},
      {"Строка. Новая строка.", "Строка."},
      {"a\uE000\uE000\uE000b", "a\n\nb"},
      {"Раз\uE000два", "Раз\n\nдва"},
      {"one \uE001NEW LINE two \uE001new paragraph three", "one\ntwo\n\nthree"},
      {"на новой строке: текст", "текст"},
      {"Конец; новая строка", "Конец"},
      // a marker not before a command is simply deleted
      {"Привет \uE001как дела", "Привет как дела"},
      // a command word inside a longer word is no command
      {"Привет \uE001новая строкаж", "Привет новая строкаж"},
      {"  \n  ", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_voice_commands(c.input, settings), c.expected) << c.input;
}

TEST(TextCommands, SwitchesOff) {
  Settings settings;
  settings.fmt_lists = false;
  settings.fmt_cmd_newline = false;
  EXPECT_EQ(format_voice_commands("Первая строка. Новая строка. Вторая строка.", settings),
            "Первая строка. Новая строка. Вторая строка.");
  // The paragraph command has its own switch and still works with the newline command off.
  EXPECT_EQ(format_voice_commands("Итак! Новый абзац. Далее.", settings), "Итак!\n\nДалее.");
  // the marker goes even though its command stays text
  EXPECT_EQ(format_voice_commands("Привет \uE001новая строка", settings), "Привет новая строка");

  // With both commands off, a paragraph marker still makes a blank line, since it records a pause
  // and not a spoken command.
  settings.fmt_cmd_paragraph = false;
  EXPECT_EQ(format_voice_commands("Итак! \uE001Новый абзац.\uE000Далее.", settings),
            "Итак! Новый абзац.\n\nДалее.");
  // Four line breaks shrink to two, and the blanks around them go.
  EXPECT_EQ(format_voice_commands("a \t\n\n\n\n b", settings), "a\n\nb");
}

TEST(TextCommands, ListsRunAfterTheCommands) {
  Settings settings;
  // No marker and no punctuation around "новая строка", so no break is made, and the list pass
  // finds no items here either.
  EXPECT_EQ(format_voice_commands("Список: новая строка пункт один молоко новая строка пункт два хлеб",
                                  settings),
            "Список: новая строка пункт один молоко новая строка пункт два хлеб");
  // The markers turn both phrases into breaks, which put each "пункт" at the start of a line where
  // the list pass accepts it.
  EXPECT_EQ(format_voice_commands(
                "Список: \uE001новая строка пункт один молоко \uE001новая строка пункт два хлеб",
                settings),
            // the pause form takes the colon before the marker too
            "Список\n\n1. молоко\n\n2. хлеб");
}
