/*
 * Checks how settings_from_json_value turns an already parsed JSON value into a Settings record or
 * an error text. A table pairs each input with either a change to apply to the defaults or the
 * exact error, and one loop runs both kinds. Two further tests cover the positional array form,
 * where values are matched to fields by their place, and a number too large for a float field.
 */
#include <cmath>
#include <functional>
#include <variant>

#include <gtest/gtest.h>

#include "settings/read.hpp"

using namespace vocarin::settings;
using nlohmann::json;

namespace {

using Change = std::function<void(Settings&)>;

// One row of the table. The alternative held by want decides which outcome is required, so a row
// cannot ask for both a record and an error.
struct Case {
  const char* input;  // JSON text
  std::variant<Change, std::string> want;  // the defaults changed so, or the error text
};

// Gives a JSON array of count integers, the first 1 and the rest 0: a count of 3 yields [1,0,0],
// and a count of 0 yields [].
std::string fields_json(int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) s += i ? ",0" : "1";
  return s + "]";
}

TEST(SettingsReader, ReadsOrRefusesWithTheExactText) {
  // The error lists the names in declaration order, which is neither alphabetical nor by duration,
  // so reordering the enumeration changes this text.
  const std::string names7 =
      "one of `min5`, `immediately`, `min2`, `min10`, `min15`, `hour1`, `never`";
  // Keys match by exact case, so Typing_WPM is ignored like any unknown key, whatever its value.
  // Null is refused for typing_wpm but accepted for selected_channel, which may be empty. Integer
  // fields take no floating point value, not even 5.0, while a float field takes the integer 1.
  // The reader does not limit or trim: history_limit 5000, volume -3 and "  padded " come through
  // unchanged. In a nested array a bad element is reported before a surplus one, as
  // ["a",2,"c","d","e"] shows.
  const Case cases[] = {
      {"{}", Change([](Settings&) {})},
      {R"({"typing_wpm":55})", Change([](Settings& s) { s.typing_wpm = 55; })},
      {R"({"theme":7,"Typing_WPM":3,"typing_wpm":null})", "invalid type: unit value, expected u32"},
      {R"({"theme":{"x":[1]},"Typing_WPM":3})", Change([](Settings&) {})},
      {R"({"selected_language":null})", "invalid type: unit value, expected a string"},
      {R"({"selected_channel":null})", Change([](Settings&) {})},
      {R"({"selected_channel":2})", Change([](Settings& s) { s.selected_channel = 2; })},
      {R"({"selected_channel":-2})", "invalid value: integer `-2`, expected u32"},
      {R"({"history_limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"history_limit":5.0})", "invalid type: floating point `5.0`, expected u32"},
      {R"({"history_limit":1e3})", "invalid type: floating point `1000.0`, expected u32"},
      {R"({"history_limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"history_limit":4294967295})", Change([](Settings& s) { s.history_limit = 4294967295u; })},
      {R"({"history_limit":5000})", Change([](Settings& s) { s.history_limit = 5000; })},
      {R"({"history_limit":"5"})", "invalid type: string \"5\", expected u32"},
      {R"({"audio_feedback_volume":1})", Change([](Settings& s) { s.audio_feedback_volume = 1.0f; })},
      {R"({"audio_feedback_volume":0.25})", Change([](Settings& s) { s.audio_feedback_volume = 0.25f; })},
      {R"({"audio_feedback_volume":-3})", Change([](Settings& s) { s.audio_feedback_volume = -3.0f; })},
      {R"({"audio_feedback_volume":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"start_hidden":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"start_hidden":true})", Change([](Settings& s) { s.start_hidden = true; })},
      {R"({"selected_model":"  padded "})", Change([](Settings& s) { s.selected_model = "  padded "; })},
      {R"({"model_unload_timeout":"MIN5"})", "unknown variant `MIN5`, expected " + names7},
      {R"({"model_unload_timeout":"hour1"})",
       Change([](Settings& s) { s.model_unload_timeout = ModelUnloadTimeout::hour1; })},
      {R"({"overlay_position":"left"})", "unknown variant `left`, expected `bottom` or `top`"},
      {R"({"overlay_style":{"minimal":null}})", Change([](Settings& s) { s.overlay_style = OverlayStyle::minimal; })},
      {R"({"overlay_style":{"minimal":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"overlay_style":{"small":null}})",
       "unknown variant `small`, expected one of `live`, `minimal`, `none`"},
      {R"({"overlay_style":{}})", "invalid value: map, expected map with a single key"},
      {R"({"overlay_style":{"live":null,"none":null}})", "invalid value: map, expected map with a single key"},
      {R"({"overlay_style":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"bindings":{"transcribe":"F8","extra":1}})", Change([](Settings& s) { s.bindings.transcribe = "F8"; })},
      {R"({"bindings":["F8"]})", Change([](Settings& s) { s.bindings.transcribe = "F8"; })},
      {R"({"bindings":["a","b","c","d"]})", Change([](Settings& s) { s.bindings = {"a", "b", "c", "d"}; })},
      {R"({"bindings":["a","b","c","d","e"]})", "invalid length 5, expected fewer elements in array"},
      {R"({"bindings":["a",2,"c","d","e"]})", "invalid type: integer `2`, expected a string"},
      {R"({"bindings":"F9"})", "invalid type: string \"F9\", expected struct ShortcutBindings"},
      {R"({"bindings":{"undo":null}})", "invalid type: unit value, expected a string"},
      {R"({"replacements":[["a","b"],{"from":"c","to":"d","x":0}]})",
       Change([](Settings& s) { s.replacements = {{"a", "b"}, {"c", "d"}}; })},
      {R"({"replacements":[{"from":"a"}]})", "missing field `to`"},
      {R"({"replacements":[{"to":"b","zz":1}]})", "missing field `from`"},
      {R"({"replacements":[["a"]]})", "invalid length 1, expected struct Replacement with 2 elements"},
      {R"({"replacements":[["a","b","c"]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"replacements":["a"]})", "invalid type: string \"a\", expected struct Replacement"},
      {R"({"replacements":{}})", "invalid type: map, expected a sequence"},
      {R"({"snippets":[{"text":"t"}]})", "missing field `trigger`"},
      {R"({"snippets":[{"trigger":"","text":"t"}]})", Change([](Settings& s) { s.snippets = {{"", "t"}}; })},
      {R"({"snippets":[[]]})", "invalid length 0, expected struct Snippet with 2 elements"},
      {R"({"custom_words":"word"})", "invalid type: string \"word\", expected a sequence"},
      {R"({"custom_words":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"custom_words":["a","a",""]})", Change([](Settings& s) { s.custom_words = {"a", "a", ""}; })},
      {R"([7,true,true])", Change([](Settings& s) {
         // The top level also reads by position: 7, true and true land in the first three fields,
         // and the fields past the end of the array keep their defaults. The reader does not judge
         // the version number; 7 is stored as given.
         s.schema_version = 7;
         s.start_hidden = true;
         s.autostart_enabled = true;
       })},
      {"[]", Change([](Settings&) {})},
      {R"([1,"yes"])", "invalid type: string \"yes\", expected a boolean"},
      {R"("settings")", "invalid type: string \"settings\", expected struct Settings"},
      {"null", "invalid type: unit value, expected struct Settings"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Settings"},
      // The first bad key in ascending byte order is the one reported.
      {R"({"typing_wpm":"x","audio_feedback_volume":"y","start_hidden":0})",
       "invalid type: string \"y\", expected f32"},
      {R"({"bindings":0,"audio_feedback":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"text":"\"q\"\\\n\u0001","selected_language":"\"q\"\\\n\u0001x","history_limit":"\t"})",
       "invalid type: string \"\\t\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The reader sees the parsed value, not the text, so 1e3 is reported as 1000.0. nlohmann::json
    // keeps object members sorted by key, which is why the order of keys in the input has no
    // influence on which error comes first.
    auto got = settings_from_json_value(json::parse(c.input));
    if (const auto* change = std::get_if<Change>(&c.want)) {
      ASSERT_TRUE(got) << got.error();
      Settings want = Settings::defaults();
      (*change)(want);
      // Comparing whole records also catches an input that disturbs a field it does not name.
      EXPECT_EQ(*got, want);
    } else {
      // Stops the test here if the input was accepted, since there is then no error to read below.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), std::get<std::string>(c.want));
    }
  }
}

// The array form has room for 45 values, one for each field of Settings in the order they are
// serialised.
TEST(SettingsReader, ArrayFormCountsFields) {
  auto full = settings_from_json_value(json::parse(fields_json(45)));
  EXPECT_FALSE(full);  // 0 is not a boolean for field 1
  EXPECT_EQ(full.error(), "invalid type: integer `0`, expected a boolean");

  // 45 values in their kinds read; a 46th is refused.
  json all = json::parse(R"([1,false,false,true,"live","bottom",true,true,"min5",false,"ctrl_v",
      "dont_modify",false,"enter",true,true,"as_transcribed",[],false,[],[],true,"number_dot",true,
      1.5,true,true,5,40,"preserve_limit",["F1"],"toggle",300,"ru",false,"default",3,false,false,
      false,"default",0.5,"m","cpu",false])");
  // Each value has the kind its position demands. The one-element array ["F1"] is the nested
  // bindings record, itself read by position.
  auto read = settings_from_json_value(all);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->fmt_pause_s, 1.5f);
  EXPECT_EQ(read->bindings.transcribe, "F1");
  // The inner array ended after transcribe, so cancel falls back to its default.
  EXPECT_EQ(read->bindings.cancel, "Escape");
  EXPECT_EQ(read->shortcut_activation, ShortcutActivation::toggle);
  EXPECT_EQ(read->selected_channel, 3u);
  EXPECT_EQ(read->compute_device, "cpu");
  // This is the last position, index 44. A field added or dropped earlier in the record would
  // shift the values and show up here or as a type error.
  EXPECT_FALSE(read->check_updates);

  // The first 45 values were just accepted, so the refusal can only come from the extra one.
  all.push_back(true);
  auto long_array = settings_from_json_value(all);
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error(), "invalid length 46, expected fewer elements in array");
}

// 1e300 fits a double but is far above the largest float, about 3.4e38. The reader lets it become
// infinity instead of refusing it, so code that uses its result directly must expect a value that
// is not finite.
TEST(SettingsReader, HugeNumbersBecomeInfiniteFloats) {
  auto read = settings_from_json_value(json::parse(R"({"fmt_pause_s":1e300})"));
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::isinf(read->fmt_pause_s));
}

}  // namespace
