/*
 * Checks the rules that bring a settings record into its allowed form, and the Unicode helpers for
 * trimming, cutting and comparing text. Tables feed single fields and whole lists through the
 * normalising functions and compare against the exact expected result. For the lists the order of
 * steps matters as much as the steps: entries are trimmed, cut to length, dropped if they have no
 * effect, and only then compared for duplicates and counted against the limit. Lengths are counted
 * in code points, not bytes, which is why many inputs use non-ASCII letters.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "settings/normalize.hpp"
#include "text/unicode/unicode.hpp"

using namespace vocarin::settings;

namespace {

// Counts pieces, not bytes: 150 times "ж" is 150 characters but 300 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Both functions edit a fresh default record, so a row names only the fields it is about and any
// side effect on another field fails the comparison.
struct Case {
  const char* name;
  std::function<void(Settings&)> input;     // applied to the defaults
  std::function<void(Settings&)> expected;  // applied to the defaults
};

TEST(NormalizeSettings, RepairsEveryFieldToItsInvariant) {
  // Numbers are tested at and just past their limits: 149 rises to 150, 1001 falls to 1000. A
  // volume that is infinite or NaN becomes 0.5 instead of being clamped, so infinity does not turn
  // into full volume. start_hidden survives only while the tray icon is shown.
  const Case cases[] = {
      {"defaults are normal", [](Settings&) {}, [](Settings&) {}},
      {"schema forced to 1", [](Settings& s) { s.schema_version = 7; }, [](Settings&) {}},
      {"history 0 stays", [](Settings& s) { s.history_limit = 0; }, [](Settings& s) { s.history_limit = 0; }},
      {"history 1000 stays", [](Settings& s) { s.history_limit = 1000; }, [](Settings& s) { s.history_limit = 1000; }},
      {"history 1001", [](Settings& s) { s.history_limit = 1001; }, [](Settings& s) { s.history_limit = 1000; }},
      {"history max", [](Settings& s) { s.history_limit = 4294967295u; }, [](Settings& s) { s.history_limit = 1000; }},
      {"wpm 0", [](Settings& s) { s.typing_wpm = 0; }, [](Settings& s) { s.typing_wpm = 10; }},
      {"wpm 201", [](Settings& s) { s.typing_wpm = 201; }, [](Settings& s) { s.typing_wpm = 200; }},
      {"hold 149", [](Settings& s) { s.hold_threshold_ms = 149; }, [](Settings& s) { s.hold_threshold_ms = 150; }},
      {"hold 150", [](Settings& s) { s.hold_threshold_ms = 150; }, [](Settings& s) { s.hold_threshold_ms = 150; }},
      {"hold 1001", [](Settings& s) { s.hold_threshold_ms = 1001; }, [](Settings& s) { s.hold_threshold_ms = 1000; }},
      {"volume low", [](Settings& s) { s.audio_feedback_volume = -0.3f; }, [](Settings& s) { s.audio_feedback_volume = 0.0f; }},
      {"volume high", [](Settings& s) { s.audio_feedback_volume = 1.7f; }, [](Settings& s) { s.audio_feedback_volume = 1.0f; }},
      {"volume inf", [](Settings& s) { s.audio_feedback_volume = inf; }, [](Settings& s) { s.audio_feedback_volume = 0.5f; }},
      {"volume nan", [](Settings& s) { s.audio_feedback_volume = nan; }, [](Settings& s) { s.audio_feedback_volume = 0.5f; }},
      {"pause low", [](Settings& s) { s.fmt_pause_s = 0.5f; }, [](Settings& s) { s.fmt_pause_s = 1.0f; }},
      {"pause high", [](Settings& s) { s.fmt_pause_s = 12.0f; }, [](Settings& s) { s.fmt_pause_s = 10.0f; }},
      {"pause -inf", [](Settings& s) { s.fmt_pause_s = -inf; }, [](Settings& s) { s.fmt_pause_s = 1.0f; }},
      {"hidden without tray",
       [](Settings& s) { s.show_tray_icon = false; s.start_hidden = true; },
       [](Settings& s) { s.show_tray_icon = false; s.start_hidden = false; }},
      {"hidden with tray", [](Settings& s) { s.start_hidden = true; }, [](Settings& s) { s.start_hidden = true; }},
      {"texts trimmed and refilled",
       [](Settings& s) {
         s.selected_language = "  ru  ";
         s.selected_microphone = "";
         // Contains no ASCII space, so trimming has to know Unicode white space. The expected side
         // mentions only the language, which means the three blank texts must end up at their
         // defaults.
         s.selected_output_device = "\u00a0\u3000";
         s.selected_model = " \u202f\u0085";
       },
       [](Settings& s) { s.selected_language = "ru"; }},
      {"blank language", [](Settings& s) { s.selected_language = "\t\n"; }, [](Settings&) {}},
      {"model trimmed", [](Settings& s) { s.selected_model = "\u3000custom:a b.gguf\u00a0"; },
       [](Settings& s) { s.selected_model = "custom:a b.gguf"; }},
      {"bindings trimmed and refilled",
       [](Settings& s) { s.bindings = {" F8 ", "\u2028", "", "ctrl+q\u205f"}; },
       [](Settings& s) { s.bindings = {"F8", "Escape", "ctrl+alt+z", "ctrl+q"}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings in = Settings::defaults();
    c.input(in);
    Settings want = Settings::defaults();
    c.expected(want);
    EXPECT_EQ(normalize_settings(in), want);
  }
}

TEST(NormalizeSettings, ComputeDeviceKeys) {
  // Apart from auto and cpu, a key needs a prefix of lower-case letters, a colon and a non-empty
  // rest. The rest may hold letters and digits of any script plus some punctuation, but not "!" or
  // a tab. The length limit covers the whole key: "vulkan:" takes 7 bytes, so 113 more reach 120
  // and 114 exceed it.
  const std::pair<std::string, bool> cases[] = {
      {"auto", true},
      {"cpu", true},
      {"vulkan:0", true},
      {"vulkan:AMD Radeon (TM) Graphics/1.3", true},
      {"cuda:a:b_c-d.e", true},
      {"vulkan:Радеон٣", true},  // letters and digits of any script
      {"CPU", false},
      {" cpu", false},
      {"gpu", false},
      {":0", false},
      {"vulkan:", false},
      {"Vulkan:0", false},
      {"vk-1:0", false},
      {"vulkan:0!", false},
      {"vulkan:a\tb", false},
      {"vulkan:" + std::string(113, 'a'), true},   // 120 bytes
      {"vulkan:" + std::string(114, 'a'), false},  // 121 bytes
  };
  for (const auto& [key, valid] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(is_valid_compute_device_key(key), valid);
    Settings s = Settings::defaults();
    s.compute_device = key;
    // A bad key is replaced as a whole, not repaired: " cpu" becomes auto although trimming would
    // make it valid.
    EXPECT_EQ(normalize_settings(s).compute_device, valid ? key : "auto");
  }
}

TEST(NormalizeLists, CustomWords) {
  using Words = std::vector<std::string>;
  const std::string cyrillic150 = repeat("ж", 150);
  // Both words have 150 characters and first differ at the 101st. They become equal only through
  // the cut to 100, so duplicates must be looked for after cutting.
  const std::string long_a = repeat("a", 100) + "x" + repeat("y", 49);
  const std::string long_b = repeat("a", 100) + "z" + repeat("y", 49);
  // Duplicates are found by the lower-cased text, while the first spelling is the one kept. Case
  // is all that is ignored: "ёж" and "еж" remain two words.
  const std::pair<Words, Words> cases[] = {
      {{"  Foo ", "foo", "", "FOO", "bar"}, {"Foo", "bar"}},
      {{"ΟΔΟΣ", "οδος", "οδοσ"}, {"ΟΔΟΣ", "οδοσ"}},  // final sigma: ς and σ differ
      {{"İ", "i", "i̇"}, {"İ", "i"}},                  // İ lowers to i + U+0307
      {{"ёж", "еж", "Ёж"}, {"ёж", "еж"}},
      {{"\u3000\u00a0word\u202f\u0085", "WORD"}, {"word"}},
      {{cyrillic150}, {repeat("ж", 100)}},
      {{long_a, long_b}, {repeat("a", 100)}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_custom_words(in), want);
  }
  // 100 letters of two bytes each; a limit counted in bytes would have left 50 letters.
  EXPECT_EQ(normalize_custom_words({cyrillic150})[0].size(), 200u);
}

TEST(NormalizeLists, ReplacementsAndSnippets) {
  using R = std::vector<Replacement>;
  // After trimming, both sides differ only in case, so the rule is dropped.
  EXPECT_EQ(normalize_replacements(R{{" Hello ", "hello"}}), R{});
  // An empty replacement is a valid rule; only an empty search text removes the entry.
  EXPECT_EQ(normalize_replacements(R{{" Hello ", ""}}), (R{{"Hello", ""}}));
  // The first rule is dropped before it can claim the key "a", so the second is not taken for a
  // duplicate.
  EXPECT_EQ(normalize_replacements(R{{"a", "A"}, {"a", "b"}}), (R{{"a", "b"}}));
  EXPECT_EQ(normalize_replacements(R{{"Teh", "the"}, {"teh", "ten"}, {"  ", "x"}}), (R{{"Teh", "the"}}));
  EXPECT_EQ(normalize_replacements(R{{repeat("щ", 250), repeat("ы", 201)}}),
            (R{{repeat("щ", 200), repeat("ы", 200)}}));

  using S = std::vector<Snippet>;
  // The trigger has inner runs of white space collapsed to one space; the text is trimmed only at
  // its ends, so its line break and indentation stay.
  EXPECT_EQ(normalize_snippets(S{{" my\t  signature ", "  Best,\n  Me \n"}}),
            (S{{"my signature", "Best,\n  Me"}}));
  // The entry with blank text goes before duplicates are checked, which leaves the trigger "x"
  // free for the last one.
  EXPECT_EQ(normalize_snippets(S{{"x", " \u3000"}, {"", "text"}, {"x", "y"}}), (S{{"x", "y"}}));
  EXPECT_EQ(normalize_snippets(S{{"Sig", "one"}, {"sig", "two"}}), (S{{"Sig", "one"}}));
  EXPECT_EQ(normalize_snippets(S{{repeat("t", 70), repeat("é", 5001)}}),
            (S{{repeat("t", 60), repeat("é", 5000)}}));
}

// Guards against applying the limit to the input: the first 500 words hold just 400 distinct ones,
// yet 500 must be kept.
TEST(NormalizeLists, LimitCountsKeptEntries) {
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back("w" + std::to_string(i < 100 || i >= 200 ? i : i - 100));
  // Entries 100..199 repeat 0..99, so 500 distinct ones remain, the last w599.
  auto kept = normalize_custom_words(words);
  ASSERT_EQ(kept.size(), 500u);
  EXPECT_EQ(kept.back(), "w599");

  std::vector<Replacement> rules;
  // All 600 rules are distinct here, so the first 500 stay and the tail is dropped, ending at
  // r499.
  for (int i = 0; i < 600; ++i) rules.push_back({"r" + std::to_string(i), "x"});
  auto kept_rules = normalize_replacements(rules);
  ASSERT_EQ(kept_rules.size(), 500u);
  EXPECT_EQ(kept_rules.back().from, "r499");
}

// Trimming comes before cutting, so a cut that lands just behind a space leaves that space at the
// end. One pass is therefore not always stable, but a second one is.
TEST(NormalizeSettings, SecondPassOnlyTrimsWhatACutLeft) {
  Settings s = Settings::defaults();
  // 99 letters, a space and "b" make 101 characters; the cut to 100 removes the "b" and leaves the
  // space last. The trigger (61 cut to 60) and the search text (201 cut to 200) are built the same
  // way.
  s.custom_words = {repeat("a", 99) + " b", "plain"};
  s.snippets = {{repeat("t", 59) + " x", "text"}};
  s.replacements = {{repeat("f", 199) + " g", "to"}};
  const Settings once = normalize_settings(s);
  EXPECT_EQ(once.custom_words[0], repeat("a", 99) + " ");
  const Settings twice = normalize_settings(once);
  Settings want = once;
  want.custom_words[0] = repeat("a", 99);
  want.replacements[0].from = repeat("f", 199);
  // The trigger's cut space is collapsed away the second time too.
  want.snippets[0].trigger = repeat("t", 59);
  EXPECT_EQ(twice, want);
  // With the leftover spaces gone, a third pass has nothing to change.
  EXPECT_EQ(normalize_settings(twice), twice);
}

// The malformed inputs matter because trimming also walks backwards from the end, where a
// character may lack its first or last bytes.
TEST(Unicode, HelpersCountCodePoints) {
  EXPECT_EQ(trim_white_space("\u3000\u00a0 a b \u0085\u202f"), "a b");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \u3000\u3000"), "");
  EXPECT_EQ(trim_white_space("ж\u2028\u3000"), "ж");
  // Stray bytes are characters that are not white space.
  EXPECT_EQ(trim_white_space("\x80 a \x80 "), "\x80 a \x80");
  // The tail is the first two of the three bytes of U+3000. Incomplete, it must neither count as
  // white space nor be removed.
  EXPECT_EQ(trim_white_space(" a\xe3\x80"), "a\xe3\x80");
  // Four continuation bytes without a lead byte: the search for the start of a character finds
  // none, and only the space may go.
  EXPECT_EQ(trim_white_space("\x80\x80\x80\x80 "), "\x80\x80\x80\x80");
  EXPECT_EQ(collapse_white_space("\t a \u2003\u2003 b\n"), "a b");
  EXPECT_EQ(cut_code_points("жжж", 2), "жж");
  EXPECT_EQ(cut_code_points("ab", 5), "ab");
  // The characters take 1, 3 and 4 bytes, so a byte count would give 8.
  EXPECT_EQ(count_code_points("a€𝄞"), 3u);
  // Lower-casing looks at the position in the word: a capital sigma at the end becomes ς, not σ.
  // The duplicate check on custom words relies on this.
  EXPECT_EQ(lower_case_key("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(lower_case_key("İ"), "i\u0307");
  EXPECT_EQ(lower_case_key("ẞ Straße"), "ß straße");
  EXPECT_TRUE(is_unicode_alphanumeric(U'Ж'));
  // Numeric characters other than decimal digits count as alphanumeric too, such as fractions and
  // Roman numerals.
  EXPECT_TRUE(is_unicode_alphanumeric(U'½'));   // No
  EXPECT_TRUE(is_unicode_alphanumeric(U'Ⅻ'));   // Nl
  EXPECT_FALSE(is_unicode_alphanumeric(U'!'));
}

}  // namespace
