/*
 * Drives changes to the settings through update_setting_impl and its sibling functions, against a
 * real file in a temporary folder and the recording services held by a TestApp. A typical test
 * puts a file down, calls start() to load it, makes a change, then compares four places: the
 * returned result, the bytes on disk, the store's record and the calls the services logged.
 * Together the tests fix the order of a change: hotkeys are registered first, autostart is synced
 * next, the file is saved, and only then are the shell settings applied. A failure at one step
 * must undo the steps before it and leave the record as it was.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "settings/changes.hpp"
#include "settings/tests/fakes.hpp"

namespace fs = std::filesystem;
using namespace vocarin::settings;
using vocarin::settings::testing::RecordingHotkeys;
using vocarin::settings::testing::RecordingShell;
using vocarin::settings::testing::TestApp;

namespace {

// Holds one folder and one application per test. A file meant to be loaded has to be written with
// put() before start(), because the store reads the disk only there.
class ChangesTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X characters in place, so it gets the buffer of a mutable string, and dir
  // can be taken from that string only after the call.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "settings_changes.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Loads the store and builds an application around it, with or without
  // a hotkey service.
  void start(bool with_hotkeys = true) {
    // A second start() within a test drops the old application: the recorders begin empty again
    // and the record comes from what the earlier changes left on disk.
    app = std::make_unique<TestApp>(SettingsStore::load(path), with_hotkeys);
  }
  SettingsStore& store() { return *app->store; }
  RecordingShell& shell() { return *app->shell; }
  // Must not be called after start(false), where the pointer is null.
  RecordingHotkeys& hotkeys() { return *app->hotkeys; }

  std::expected<Settings, std::string> update(std::string_view key, std::string_view value) {
    // The value is JSON text, so a string needs its own quotes: "\"minimal\"" is a value, while a
    // bare word such as wat is a parse error.
    return update_setting_impl(app->handle(), store(), key, value);
  }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a following load reads it.
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string get(const fs::path& p) {
    // A file that cannot be opened yields an empty string instead of a failure.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  fs::path path;
  std::unique_ptr<TestApp> app;
};

// Covers a refusal at each early stage: a protected or unknown key, text that is not JSON, a value
// of the wrong type or shape, and new bindings without a hotkey service.
TEST_F(ChangesTest, RefusalsChangeNothing) {
  struct Case {
    bool with_hotkeys;
    const char* key;
    const char* value;
    std::string error;
  };
  // Keys match case-sensitively, hence the Typing_wpm row. In "50 50" the second number occupies
  // columns 4 and 5, and the error names the column where it ends. The last row needs a binding
  // other than the default F9, since unchanged bindings pass even without the service.
  const Case cases[] = {
      {true, "schema_version", "1", "Версию настроек нельзя изменить"},
      {true, "theme", "1", "Неизвестная настройка: theme"},
      {true, "Typing_wpm", "50", "Неизвестная настройка: Typing_wpm"},
      {true, "typing_wpm", "wat",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: 'w'"},
      {true, "typing_wpm", "50 50",
       "parse error at line 1, column 5: syntax error while parsing value - unexpected number literal; expected end of input"},
      {true, "typing_wpm", "\"fast\"",
       "Некорректное значение настройки: invalid type: string \"fast\", expected u32"},
      {true, "overlay_style", "\"Minimal\"",
       "Некорректное значение настройки: unknown variant `Minimal`, expected one of `live`, `minimal`, `none`"},
      {true, "bindings", "[\"a\",\"b\",\"c\",\"d\",\"e\"]",
       "Некорректное значение настройки: invalid length 5, expected fewer elements in array"},
      {false, "bindings", R"({"transcribe":"F8"})", "Горячие клавиши недоступны"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // Rewriting the file and rebuilding the application for each row keeps a change or a logged
    // call from one row out of the next.
    put(path, R"({"typing_wpm":55})");
    start(c.with_hotkeys);
    auto result = update(c.key, c.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A save would write every member in indented form, so finding the same compact bytes shows
    // that nothing was written, not even equal values.
    EXPECT_EQ(get(path), R"({"typing_wpm":55})");
    EXPECT_EQ(store().current().typing_wpm, 55u);
    EXPECT_TRUE(shell().autostart_calls().empty());
    EXPECT_TRUE(shell().applied().empty());
    if (c.with_hotkeys) {
      EXPECT_TRUE(hotkeys().calls().empty());
    }
  }
}

// Follows 500 through the whole path: normalising caps it at 200, and the returned record, the
// store, the file and the shell must all hold the capped value, not the requested one.
TEST_F(ChangesTest, AcceptedChangesAreNormalisedSavedAndApplied) {
  start();
  auto wpm = update("typing_wpm", "500");
  ASSERT_TRUE(wpm) << wpm.error();
  EXPECT_EQ(wpm->typing_wpm, 200u);
  EXPECT_EQ(store().current(), *wpm);
  EXPECT_EQ(get(path), settings_to_pretty_json(*wpm));
  ASSERT_EQ(shell().applied().size(), 1u);
  EXPECT_EQ(shell().applied()[0], *wpm);
  // The sync runs once although this change does not concern autostart, and passes the record's
  // current value.
  EXPECT_EQ(shell().autostart_calls(), std::vector<bool>{false});

  // Stores a channel first, so that the null in the next change has a value to clear.
  ASSERT_TRUE(update("selected_channel", "2"));
  auto channel = update("selected_channel", "null");
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->selected_channel, std::nullopt);
  auto style = update("overlay_style", "\"minimal\"");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->overlay_style, OverlayStyle::minimal);

  // A change that keeps the bindings works without touching the hotkeys,
  // also when the service is missing.
  EXPECT_TRUE(hotkeys().calls().empty());
  // Reloads from disk, so the 200 checked below also proves that the first change survived in the
  // file.
  start(false);
  // Trimming turns the first entry into "Жук"; "жук" then matches it regardless of case and is
  // dropped, so the first spelling stays.
  auto word = update("custom_words", R"([" Жук ","жук"])");
  ASSERT_TRUE(word) << word.error();
  EXPECT_EQ(word->custom_words, std::vector<std::string>{"Жук"});
  EXPECT_EQ(word->typing_wpm, 200u);

  EXPECT_EQ(read_settings(store()).value(), *word);
}

TEST_F(ChangesTest, BindingsAreRegisteredOnlyWhenTheyChange) {
  start();
  // " F9 " differs from the stored text but equals it once trimmed, so the comparison with the old
  // bindings has to use the normalised record.
  auto same = update("bindings", R"({"transcribe":" F9 ","cancel":"Escape","undo":"ctrl+alt+z","repeat":"ctrl+alt+y"})");
  ASSERT_TRUE(same);
  EXPECT_TRUE(hotkeys().calls().empty());

  // Bindings may also come as an array in the order transcribe, cancel, undo, repeat. One element
  // sets only the first; the others come out with their default texts.
  auto changed = update("bindings", R"(["F8"])");
  ASSERT_TRUE(changed);
  ASSERT_EQ(hotkeys().calls().size(), 1u);
  EXPECT_EQ(hotkeys().calls()[0], (ShortcutBindings{"F8", "Escape", "ctrl+alt+z", "ctrl+alt+y"}));

  // Refused by the hotkey service: its text, nothing else changes.
  const std::string before = get(path);
  // The refusal is used up by the next registration, so it must be armed after the accepted change
  // above.
  hotkeys().refuse_next("Все сочетания клавиш должны отличаться");
  auto refused = update("bindings", R"({"transcribe":"F7","cancel":"F7"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Все сочетания клавиш должны отличаться");
  EXPECT_EQ(get(path), before);
  EXPECT_EQ(store().current().bindings.transcribe, "F8");
  EXPECT_EQ(shell().autostart_calls().size(), 2u);  // none for the refused change
}

// Registration has already succeeded when autostart fails, so the undo shows up as a second
// registration carrying the old bindings.
TEST_F(ChangesTest, FailingAutostartPutsTheHotkeysBack) {
  start();
  shell().fail_autostart_next("autostart entry not writable");
  auto result = update("bindings", R"(["F8"])");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "autostart entry not writable");
  const auto calls = hotkeys().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].transcribe, "F8");
  EXPECT_EQ(calls[1], ShortcutBindings::defaults());
  // No file was put down beforehand, so its absence shows that the save was never reached.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store().current(), Settings::defaults());
  EXPECT_TRUE(shell().applied().empty());
}

// Fails at the last step that can still be undone, once with changed bindings and once with a
// changed autostart flag.
TEST_F(ChangesTest, FailingSaveUndoesHotkeysThenAutostart) {
  put(path, R"({"typing_wpm":55})");
  start();
  fs::remove(path);
  // A folder at the target path makes the final rename fail with EISDIR. The swap comes after
  // start(), so the store already holds the 55 and has no pending move aside that would clear the
  // folder out of the way.
  fs::create_directories(path / "in-the-way");

  auto result = update("bindings", R"(["F8"])");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::strerror(EISDIR));

  // Leaves the bindings alone, so the hotkey log must still hold just the two calls of the first
  // change.
  result = update("autostart_enabled", "true");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::strerror(EISDIR));

  const auto calls = hotkeys().calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].transcribe, "F8");
  EXPECT_EQ(calls[1], ShortcutBindings::defaults());
  // The first change syncs the (unchanged) entry and back; the second
  // turns it on and back off.
  EXPECT_EQ(shell().autostart_calls(), (std::vector<bool>{false, false, true, false}));
  EXPECT_TRUE(shell().applied().empty());
  // The file with the 55 is gone by now; the value can come only from the record in memory, which
  // a failed save does not replace.
  EXPECT_EQ(read_settings(store()).value().typing_wpm, 55u);
  EXPECT_EQ(read_settings(store()).value().bindings, ShortcutBindings::defaults());
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
}

// The loaded file has its own transcribe and undo keys, so the reset changes the bindings and must
// register the defaults, in a single call.
TEST_F(ChangesTest, ResetRegistersTheDefaultBindings) {
  put(path, R"({"bindings":{"transcribe":"F2","undo":"ctrl+u"},"typing_wpm":55})");
  start();
  auto reset = reset_settings_impl(app->handle(), store(), Settings::defaults());
  ASSERT_TRUE(reset);
  EXPECT_EQ(*reset, Settings::defaults());
  EXPECT_EQ(hotkeys().calls(), std::vector<ShortcutBindings>{ShortcutBindings::defaults()});
  EXPECT_EQ(get(path), settings_to_pretty_json(Settings::defaults()));
}

TEST_F(ChangesTest, ModelSelectionAndSnapshots) {
  start();
  auto selected = store_selected_model(app->handle(), store(), "  whisper-small ");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->selected_model, "whisper-small");
  EXPECT_EQ(settings_snapshot(app->handle()).selected_model, "whisper-small");
  // Taken before the change and called after it: the reader must look up the record on each call,
  // not keep the one from its creation.
  auto reader = settings_reader(app->handle());
  ASSERT_TRUE(update("typing_wpm", "77"));
  EXPECT_EQ(reader().typing_wpm, 77u);
}

// Each change reads the record, alters one key and saves the whole. If two of them overlapped, the
// later save would write back the other key's old value.
TEST_F(ChangesTest, ConcurrentChangesKeepBothKeys) {
  start();
  for (int round = 0; round < 20; ++round) {
    // The values run from 20 to 39 here and from 0 to 19 below, inside both allowed ranges, so
    // normalising cannot alter them and hide a lost change.
    std::thread a([&] { ASSERT_TRUE(update("typing_wpm", std::to_string(20 + round))); });
    std::thread b([&] { ASSERT_TRUE(update("history_limit", std::to_string(round))); });
    a.join();
    b.join();
    // Loads a separate store from disk, so the check covers the file and not just the shared
    // record.
    const Settings loaded = SettingsStore::load(path).current();
    EXPECT_EQ(loaded.typing_wpm, 20u + round);
    EXPECT_EQ(loaded.history_limit, static_cast<uint32_t>(round));
  }
}

TEST_F(ChangesTest, AWrittenFileRoundTrips) {
  // Combines what a load tolerates: a byte order mark, a number below its minimum (5 becomes 10),
  // a duplicate and an untrimmed word, an unknown member, and a snippet written as a two-element
  // array.
  put(path, "\xEF\xBB\xBF{\"typing_wpm\":5,\"custom_words\":[\"b\",\"B\",\" a\"],\"legacy\":true,"
            "\"audio_feedback_volume\":0.7,\"snippets\":[[\"sig\",\"Best\"]]}");
  start();
  auto changed = update("fmt_pause_s", "2.5");
  ASSERT_TRUE(changed);
  Settings want = Settings::defaults();
  want.typing_wpm = 10;
  want.custom_words = {"b", "a"};
  want.audio_feedback_volume = 0.7f;
  want.snippets = {{"sig", "Best"}};
  want.fmt_pause_s = 2.5f;
  EXPECT_EQ(*changed, want);
  const std::string text = get(path);
  EXPECT_EQ(text, settings_to_pretty_json(want));
  // The float must be written in its short form; widened to double first, 0.7f would print as
  // 0.699999988079071.
  EXPECT_NE(text.find("\"audio_feedback_volume\": 0.7,"), std::string::npos);
  EXPECT_EQ(SettingsStore::load(path).current(), want);
  // get_default_settings still answers the built-in defaults.
  EXPECT_NE(serialize_settings(Settings::defaults()).find("\"typing_wpm\":40,"), std::string::npos);
}

}  // namespace
