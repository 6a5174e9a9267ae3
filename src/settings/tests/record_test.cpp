/*
 * Pins down the Settings record itself: its compact JSON text, the independence of its copies, and
 * the description of its types in a wire::TypeRegistry. The registry test compares that
 * description with the serialised defaults, so names, order and default values have to agree
 * across both. A last test covers the helper that reduces a language tag to its first part.
 */
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "settings/settings.hpp"

using namespace vocarin;
using namespace vocarin::settings;

namespace {

// The whole text is compared, so adding, renaming or moving a field breaks this test. The order
// matters beyond looks, because the array form of the reader assigns values by the same positions.
// A whole float keeps its fraction, as in 1.0, and an unset channel is written as null instead of
// being left out.
TEST(SettingsRecord, CompactFormOfTheDefaults) {
  EXPECT_EQ(
      serialize_settings(Settings::defaults()),
      R"({"schema_version":1,"start_hidden":false,"autostart_enabled":false,"show_tray_icon":true,)"
      R"("overlay_style":"live","overlay_position":"bottom","overlay_show_idle":true,"window_context":true,)"
      R"("model_unload_timeout":"min5","experimental_enabled":false,"paste_method":"ctrl_v",)"
      R"("clipboard_handling":"dont_modify","auto_submit":false,"auto_submit_key":"enter","vad_enabled":true,)"
      R"("filler_word_removal_enabled":true,"chinese_script":"as_transcribed","custom_words":[],)"
      R"("append_trailing_space":false,"replacements":[],"snippets":[],"fmt_lists":true,)"
      R"("fmt_list_style":"number_dot","fmt_pause_paragraphs":true,"fmt_pause_s":1.0,"fmt_cmd_newline":true,)"
      R"("fmt_cmd_paragraph":true,"history_limit":5,"typing_wpm":40,"history_retention":"preserve_limit",)"
      R"("bindings":{"transcribe":"F9","cancel":"Escape","undo":"ctrl+alt+z","repeat":"ctrl+alt+y"},)"
      R"("shortcut_activation":"hold_or_toggle","hold_threshold_ms":300,"selected_language":"auto",)"
      R"("translate_to_english":false,"selected_microphone":"default","selected_channel":null,)"
      R"("mute_while_recording":false,"keep_microphone_open":false,"audio_feedback":false,)"
      R"("selected_output_device":"default","audio_feedback_volume":0.5,"selected_model":"",)"
      R"("compute_device":"auto","check_updates":true})");
}

TEST(SettingsRecord, ValuesAndListsAreWrittenInTheirForms) {
  Settings s = Settings::defaults();
  // Widened to a double, 0.7f would print as 0.699999988 and so on. The expected 0.7 shows that
  // the shortest digits that identify the float are written.
  s.audio_feedback_volume = 0.7f;
  // JSON has no NaN, so null takes its place.
  s.fmt_pause_s = std::numeric_limits<float>::quiet_NaN();
  // Zero is a real channel and must not be confused with an unset one, which is null.
  s.selected_channel = 0;
  s.model_unload_timeout = ModelUnloadTimeout::hour1;
  s.history_retention = HistoryRetention::weeks2;
  s.custom_words = {"Жук", "a\"b"};
  s.replacements = {{"teh", "the"}};
  s.snippets = {{"sig", "Best,\nMe"}};
  const std::string text = serialize_settings(s);
  // Each piece holds the key, the value and the comma after it, so a longer value that merely
  // starts the same way does not match.
  for (const char* piece : {R"("audio_feedback_volume":0.7,)", R"("fmt_pause_s":null,)",
                            R"("selected_channel":0,)", R"("model_unload_timeout":"hour1",)",
                            R"("history_retention":"weeks2",)", R"("custom_words":["Жук","a\"b"],)",
                            R"("replacements":[{"from":"teh","to":"the"}],)",
                            R"("snippets":[{"trigger":"sig","text":"Best,\nMe"}],)"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
  }
}

TEST(SettingsRecord, CopiesShareNothing) {
  Settings a = Settings::defaults();
  a.custom_words = {"one"};
  // The changes below touch a list and a nested record, the places where a shallow copy would show
  // through in the original.
  Settings b = clone_settings(a);
  b.custom_words.push_back("two");
  b.bindings.transcribe = "F8";
  EXPECT_EQ(a.custom_words.size(), 1u);
  EXPECT_EQ(a.bindings.transcribe, "F9");
}

TEST(SettingsRecord, DescribingSettingsRegistersEveryNestedType) {
  wire::TypeRegistry registry;
  wire::register_type<Settings>(registry);
  // Only Settings is registered by hand; the rest follow from its fields. The 14 are Settings, the
  // ten enumerations listed below, ShortcutBindings, Replacement and Snippet.
  EXPECT_EQ(registry.size(), 14u);

  // The order of the names is part of the check, and the first name has to be the default, as the
  // loop over the fields verifies.
  const std::pair<const char*, std::vector<std::string>> enums[] = {
      {"OverlayStyle", {"live", "minimal", "none"}},
      {"OverlayPosition", {"bottom", "top"}},
      {"ModelUnloadTimeout", {"min5", "immediately", "min2", "min10", "min15", "hour1", "never"}},
      {"PasteMethod", {"ctrl_v", "direct", "none", "ctrl_shift_v", "shift_insert"}},
      {"ClipboardHandling", {"dont_modify", "copy_to_clipboard"}},
      {"AutoSubmitKey", {"enter", "ctrl_enter", "win_enter"}},
      {"ChineseScript", {"as_transcribed", "simplified", "traditional_tw", "traditional_hk"}},
      {"HistoryRetention", {"preserve_limit", "never", "days3", "weeks2", "months3"}},
      {"ListStyle", {"number_dot", "number_paren", "dash", "bullet"}},
      {"ShortcutActivation", {"hold_or_toggle", "toggle", "push_to_talk"}},
  };
  for (const auto& [name, names] : enums) {
    SCOPED_TRACE(name);
    const auto* d = registry.find(name);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->module, "src/settings");
    std::vector<std::string> got;
    for (const auto& v : d->shape.variants) got.push_back(v.name);
    EXPECT_EQ(got, names);
  }
  // Every enumeration field of the defaults holds the first name.
  const auto defaults = wire::to_value(Settings::defaults());
  // The fields are matched to the serialised defaults by name, so a description that names a field
  // differently from the serialiser fails too.
  const auto* settings = registry.find("Settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->doc, "");
  ASSERT_EQ(settings->shape.fields.size(), 45u);
  for (const auto& field : settings->shape.fields) {
    // Fields described in place, such as numbers, lists and the nullable channel, have no type to
    // look up.
    if (field.shape.kind != wire::TypeShape::Kind::reference) continue;
    const auto* nested = registry.find(field.shape.reference);
    ASSERT_NE(nested, nullptr);
    // A reference may also lead to a record, as bindings does; that has no variants, so only
    // enumerations are compared.
    if (nested->shape.kind == wire::TypeShape::Kind::enumeration) {
      EXPECT_EQ(defaults[field.name], nested->shape.variants.front().name) << field.name;
    }
  }

  // Only fields with a text are gathered. Comparing the whole map then also fails when a field
  // outside the expected list gains one.
  std::map<std::string, std::string> docs;
  for (const auto& field : settings->shape.fields)
    if (!field.doc.empty()) docs[field.name] = field.doc;
  // The texts keep their leading space, and a text of two lines is joined with a newline, the
  // second line keeping its space as well.
  const std::map<std::string, std::string> want = {
      {"overlay_show_idle", R"( Show the "ready" pill (collapsing to a bar) while idle.)"},
      {"window_context", " Give the model the title of the active window as context."},
      {"fmt_pause_s", " Pause (seconds) that starts a new paragraph between recognized parts."},
      {"history_limit", " Dictations kept in history; 0 = do not save."},
      {"typing_wpm", " Typing speed (words per minute) for the time-saved statistic."},
      {"keep_microphone_open",
       " Keep the microphone open between recordings: no start delay on\n"
       " Bluetooth headsets, but Windows shows the microphone as in use."},
      {"selected_model", " Catalog id or custom:<file>; empty = none selected yet."},
      {"compute_device",
       R"( "auto" (GPU if there is one, else CPU), "cpu", or a device key from the device list.)"},
      {"check_updates", " Look for a new version after start and then once a day."},
  };
  EXPECT_EQ(docs, want);

  const auto* bindings = registry.find("ShortcutBindings");
  ASSERT_NE(bindings, nullptr);
  ASSERT_EQ(bindings->shape.fields.size(), 4u);
  EXPECT_EQ(bindings->shape.fields[0].doc, "");
  EXPECT_EQ(bindings->shape.fields[2].doc, " Ctrl+Z in the window that received the last paste.");
  EXPECT_EQ(bindings->shape.fields[3].doc, " Paste the last dictation again.");
  EXPECT_EQ(registry.find("Snippet")->doc,
            " Template expanded by the exact phrase or by `шаблоны <trigger>`.");
  EXPECT_FALSE(registry.find("Replacement")->doc.empty());

  // Index 36 counts from schema_version at 0. The name is checked first, so a shifted field list
  // is reported as such and not as a wrong shape.
  const auto& channel = settings->shape.fields[36];
  EXPECT_EQ(channel.name, "selected_channel");
  // The shape must be nullable before inner is followed, since the lines below dereference it.
  ASSERT_EQ(channel.shape.kind, wire::TypeShape::Kind::nullable);
  EXPECT_EQ(channel.shape.inner->kind, wire::TypeShape::Kind::primitive);
  EXPECT_EQ(channel.shape.inner->primitive, wire::Primitive::u32);
}

// The tag is cut at the first hyphen or underscore and lowercased, so pt-BR gives pt. Without a
// separator the whole tag stays, and a tag that starts with one gives an empty string.
TEST(SettingsRecord, PrimaryLanguageSubtag) {
  const std::pair<const char*, const char*> cases[] = {
      {"pt-BR", "pt"}, {"zh_Hans", "zh"}, {"-x", ""}, {"EN", "en"}, {"auto", "auto"}, {"", ""},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(primary_language_subtag(tag), want) << tag;
}

}  // namespace
