/*
 * Checks how pause markers get into recognised text: piece_normal_form reduces words to a
 * comparable form, and assemble_segment_text puts U+E001 before a spoken line or paragraph command
 * that follows enough silence. The text gives the wording of the result, the timed pieces tell
 * where the silences lie. The table covers the 0.5 s threshold, the start of a recording and
 * inputs that leave the text unmarked.
 */
#include "text/format/pause_markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vocarin::text::assemble_segment_text;
using vocarin::text::piece_normal_form;
using vocarin::text::TimedPiece;

TEST(TextPauseMarkers, NormalForm) {
  // Ё is lower-cased and folded to е, the digits stay, and the punctuation and the space go.
  EXPECT_EQ(piece_normal_form("Ёлка, 12!"), "елка12");
  EXPECT_EQ(piece_normal_form(" как  дела? "), "какдела");
  EXPECT_EQ(piece_normal_form("…—"), "");
  // One code point becomes two. U+0307 is a combining mark, so a filter for letters and digits run
  // after the lower-casing would lose it.
  EXPECT_EQ(piece_normal_form("İ"), "i\u0307");
}

TEST(TextPauseMarkers, Cases) {
  struct Case {
    const char* name;
    std::string text;
    // Text, start and end in seconds. The pause is the start of the command's first piece less the
    // end of the last piece with a word in it: 1.3 - 0.6 = 0.7 gets a marker, 0.9 - 0.6 = 0.3 does
    // not.
    std::vector<TimedPiece> pieces;
    // Counts towards the pause when a command opens the text: 0.4 + 0.2 = 0.6 reaches the
    // threshold, 0.2 alone does not.
    float lead_in;
    std::string expected;
  };
  const std::string hello = "Привет новая строка как дела";
  const std::string hello_marked = "Привет \uE001новая строка как дела";
  // The text stays unmarked when the pieces yield fewer commands than it holds. With "на новой
  // строке" inside one piece only one of two commands is found, so even the 0.6 s before "новый"
  // adds nothing.
  const Case cases[] = {
      {"gap of 0.7 s",
       hello,
       {{"Привет", 0.0f, 0.6f}, {"новая", 1.3f, 1.6f}, {"строка", 1.6f, 2.0f}, {"как дела", 2.1f, 2.8f}},
       0.0f,
       hello_marked},
      {"gap of 0.3 s",
       hello,
       {{"Привет", 0.0f, 0.6f}, {"новая", 0.9f, 1.6f}, {"строка", 1.6f, 2.0f}, {"как дела", 2.1f, 2.8f}},
       0.0f,
       hello},
      {"gap of exactly 0.5 s",
       hello,
       {{"Привет", 0.0f, 0.5f}, {"новая", 1.0f, 1.6f}, {"строка", 1.6f, 2.0f}, {"как дела", 2.1f, 2.8f}},
       0.0f,
       hello_marked},
      {"command inside one piece: the counts disagree",
       hello,
       {{"Привет новая", 0.0f, 0.6f}, {"строка как дела", 1.6f, 2.8f}},
       0.0f,
       hello},
      {"command at the start with a lead-in",
       "Новая строка дальше",
       {{"Новая", 0.2f, 0.5f}, {"строка", 0.5f, 0.9f}, {"дальше", 1.0f, 1.4f}},
       0.4f,
       "\uE001Новая строка дальше"},
      {"command at the start without a lead-in",
       "Новая строка дальше",
       {{"Новая", 0.2f, 0.5f}, {"строка", 0.5f, 0.9f}, {"дальше", 1.0f, 1.4f}},
       0.0f,
       "Новая строка дальше"},
      {"punctuation at the end of a piece",
       "Привет новая строка, как дела",
       {{"Привет", 0.0f, 0.6f}, {"новая", 1.3f, 1.6f}, {"строка,", 1.6f, 2.0f}, {"как дела", 2.1f, 2.8f}},
       0.0f,
       "Привет \uE001новая строка, как дела"},
      {"a punctuation-only piece is not the piece before the command",
       hello,
       {{"Привет", 0.0f, 0.6f}, {"...", 0.7f, 1.2f}, {"новая", 1.3f, 1.6f}, {"строка", 1.6f, 2.0f},
        {"как дела", 2.1f, 2.8f}},
       0.0f,
       hello_marked},
      {"no pieces", hello, {}, 0.0f, hello},
      {"only punctuation pieces", hello, {{"…", 0.0f, 3.0f}}, 0.0f, hello},
      {"no command", "Привет как дела", {{"Привет", 0.0f, 0.6f}, {"как дела", 2.1f, 2.8f}}, 0.0f,
       "Привет как дела"},
      {"two commands, only the second after a pause",
       "Новая строка раз, New Paragraph два",
       {{"новая", 0.0f, 0.3f}, {"строка", 0.3f, 0.6f}, {"раз,", 0.7f, 1.0f}, {"New", 1.8f, 2.0f},
        {"Paragraph", 2.0f, 2.4f}, {"два", 2.5f, 2.8f}},
       0.0f,
       "Новая строка раз, \uE001New Paragraph два"},
      {"both commands after pauses",
       "на новой строке раз новый абзац",
       {{"на новой строке", 0.8f, 1.2f}, {"раз", 1.3f, 1.6f}, {"новый", 2.2f, 2.4f},
        {"абзац", 2.4f, 2.8f}},
       0.0f,
       // a command inside one piece is not found in the joined form
       "на новой строке раз новый абзац"},
      {"a command in upper case",
       "Итак новая строка",
       {{"Итак", 0.0f, 0.4f}, {"НОВАЯ", 1.0f, 1.2f}, {"СТРОКА", 1.2f, 1.5f}},
       0.0f,
       "Итак \uE001новая строка"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(assemble_segment_text(c.text, c.pieces, c.lead_in), c.expected) << c.name;
}
