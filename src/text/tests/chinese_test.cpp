/*
 * Runs convert_chinese_script over a table of texts, language codes and target scripts and
 * compares the exact result. The rows pin two decisions: whether the text is converted at all,
 * which depends on the language and, without a definite one, on the characters, and which regional
 * forms are chosen.
 */
#include "text/chinese.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using vocarin::settings::ChineseScript;
using vocarin::text::convert_chinese_script;

TEST(TextChinese, Cases) {
  struct Case {
    std::string input;
    // No value and "auto" both let the characters decide. An empty string does not: it counts as a
    // language that is not Chinese, and the text stays as it is.
    std::optional<std::string> language;
    ChineseScript script;
    std::string expected;
  };
  // Codes match in any case and with a region, but not by a mere beginning: "yu" and "z" convert
  // nothing although "yue" and "zh" do.
  const Case cases[] = {
      {"漢語說話", "zh", ChineseScript::simplified, "汉语说话"},
      {"漢語說話", std::nullopt, ChineseScript::simplified, "汉语说话"},
      {"汉语说话", "zh", ChineseScript::traditional_tw, "漢語說話"},
      // 里 and 说 are written differently in Taiwan and Hong Kong
      {"里说", "zh-TW", ChineseScript::traditional_tw, "裡說"},
      {"里说", "zh-HK", ChineseScript::traditional_hk, "裏説"},
      {"里说", "yue", ChineseScript::traditional_hk, "裏説"},
      {"漢語說話", "ZH-CN", ChineseScript::simplified, "汉语说话"},
      {"漢語說話", "yu", ChineseScript::simplified, "漢語說話"},
      {"漢語說話", "z", ChineseScript::simplified, "漢語說話"},
      {"漢語說話", "", ChineseScript::simplified, "漢語說話"},
      {"汉语 test", "en", ChineseScript::traditional_tw, "汉语 test"},
      // kana mean Japanese
      {"漢字とひらがな", std::nullopt, ChineseScript::simplified, "漢字とひらがな"},
      {"漢字とカタカナ", "auto", ChineseScript::simplified, "漢字とカタカナ"},
      {"漢語說話", "auto", ChineseScript::simplified, "汉语说话"},
      {"Hello, мир", "auto", ChineseScript::simplified, "Hello, мир"},
      // Extension A counts as Han
      {"\u3400說", std::nullopt, ChineseScript::simplified, "\u3400说"},
      {"漢語說話", "zh", ChineseScript::as_transcribed, "漢語說話"},
      {"", "zh", ChineseScript::simplified, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> language;
    // The view points into the table's own string, which outlives the call.
    if (c.language) language = *c.language;
    EXPECT_EQ(convert_chinese_script(c.input, language, c.script), c.expected)
        << c.input << " " << c.language.value_or("<none>");
  }
}
