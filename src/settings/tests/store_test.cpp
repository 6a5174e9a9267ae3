/*
 * Runs SettingsStore on real files in a temporary folder, with FakeFiles injecting errors where a
 * test needs a failing step. Loading either takes the record from the file, moves a file it cannot
 * use to a backup name, or leaves the file in place with the move still pending. Saving carries
 * out a pending move first, then writes the normalised record and only then updates the current
 * one. The tests follow both paths and check the folder's contents as well as the record, so lost
 * bytes or leftover files are noticed.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/files/fake_files.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace fs = std::filesystem;
using namespace vocarin::settings;
using platform::files::FakeFiles;
using platform::files::FileOp;

namespace {

// A fixed clock makes the backup names predictable, since they contain the time in seconds.
constexpr std::int64_t kNow = 1700000000;

// Gives each test its own empty folder, a settings path inside it and helpers to look at the files
// directly, without going through the store.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "settings_store.XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs the string's writable buffer, and
    // the folder's name can be read from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    path = dir / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  // With no argument the store keeps its default file system. One that is passed in is used again
  // by later saves, so it must outlive the store; the tests declare it first for that reason.
  SettingsStore load(platform::files::FileSystem* files = nullptr) {
    SettingsStore::Options options;
    if (files) options.files = files;
    options.unix_seconds = [] { return kNow; };
    return SettingsStore::load(path, options);
  }

  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // next load reads them.
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // A missing file also gives an empty string, so tests that care about existence check it
  // separately.
  static std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // backup() is settings.json.bak-1700000000, and backup(1) adds .1 to that.
  fs::path backup(int n = 0) const {
    fs::path p = path;
    p += ".bak-" + std::to_string(kNow);
    if (n) p += "." + std::to_string(n);
    return p;
  }
  // Sorted because directory iteration has no defined order. Comparing the full list also exposes
  // a stray temporary or backup file.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir;
  fs::path path;
};

// The expected file byte for byte: two spaces per level, empty lists on one line, and no newline
// at the end. The order of fields is that of the compact form.
constexpr const char* kPrettyDefaults = R"({
  "schema_version": 1,
  "start_hidden": false,
  "autostart_enabled": false,
  "show_tray_icon": true,
  "overlay_style": "live",
  "overlay_position": "bottom",
  "overlay_show_idle": true,
  "window_context": true,
  "model_unload_timeout": "min5",
  "experimental_enabled": false,
  "paste_method": "ctrl_v",
  "clipboard_handling": "dont_modify",
  "auto_submit": false,
  "auto_submit_key": "enter",
  "vad_enabled": true,
  "filler_word_removal_enabled": true,
  "chinese_script": "as_transcribed",
  "custom_words": [],
  "append_trailing_space": false,
  "replacements": [],
  "snippets": [],
  "fmt_lists": true,
  "fmt_list_style": "number_dot",
  "fmt_pause_paragraphs": true,
  "fmt_pause_s": 1.0,
  "fmt_cmd_newline": true,
  "fmt_cmd_paragraph": true,
  "history_limit": 5,
  "typing_wpm": 40,
  "history_retention": "preserve_limit",
  "bindings": {
    "transcribe": "F9",
    "cancel": "Escape",
    "undo": "ctrl+alt+z",
    "repeat": "ctrl+alt+y"
  },
  "shortcut_activation": "hold_or_toggle",
  "hold_threshold_ms": 300,
  "selected_language": "auto",
  "translate_to_english": false,
  "selected_microphone": "default",
  "selected_channel": null,
  "mute_while_recording": false,
  "keep_microphone_open": false,
  "audio_feedback": false,
  "selected_output_device": "default",
  "audio_feedback_volume": 0.5,
  "selected_model": "",
  "compute_device": "auto",
  "check_updates": true
})";

TEST(SettingsFileForm, PrettyFormOfTheDefaults) {
  EXPECT_EQ(settings_to_pretty_json(Settings::defaults()), kPrettyDefaults);
  Settings s = Settings::defaults();
  s.custom_words = {"Ёлка"};
  s.replacements = {{"a", "b"}};
  const std::string text = settings_to_pretty_json(s);
  EXPECT_NE(text.find("\"custom_words\": [\n    \"Ёлка\"\n  ],"), std::string::npos) << text;
  EXPECT_NE(text.find("\"replacements\": [\n    {\n      \"from\": \"a\",\n      \"to\": \"b\"\n    }\n  ],"),
            std::string::npos);
  // Text that is not UTF-8 cannot stop a save.
  s.selected_model = "bad\xff";
  // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is EF BF BD, and
  // the rest of the text survives.
  EXPECT_NE(settings_to_pretty_json(s).find("\"selected_model\": \"bad\xEF\xBF\xBD\""), std::string::npos);
}

TEST_F(StoreTest, LoadChoosesItsBranchByTheFile) {
  using Change = std::function<void(Settings&)>;
  // bytes is the file as found, moved_aside tells whether the load must rename it, and want turns
  // the defaults into the expected record.
  struct Case {
    const char* name;
    std::string bytes;
    bool moved_aside;
    Change want;
  };
  const Change same = [](Settings&) {};
  // Leading byte order marks are skipped, even two of them. Of the schema rows only the integer 2
  // rejects the file; 2.0, the text "2", -1 and 0 are let through, and the record still ends up
  // with version 1. Unlike settings_from_json_value, which refuses the whole value at the first
  // bad member, the load replaces just that member with its default.
  const Case cases[] = {
      {"zero bytes", "", true, same},
      {"marks only", "\xEF\xBB\xBF\xEF\xBB\xBF", true, same},
      {"two marks and an object", "\xEF\xBB\xBF\xEF\xBB\xBF{\"typing_wpm\":55}", false,
       [](Settings& s) { s.typing_wpm = 55; }},
      {"array", "[]", true, same},
      {"string", "\"x\"", true, same},
      {"null", "null", true, same},
      {"garbage after the object", "{} x", true, same},
      {"schema 2", R"({"schema_version":2,"typing_wpm":55})", true, same},
      {"schema 2.0", R"({"schema_version":2.0,"typing_wpm":55})", false, [](Settings& s) { s.typing_wpm = 55; }},
      {"schema text", R"({"schema_version":"2","typing_wpm":55})", false, [](Settings& s) { s.typing_wpm = 55; }},
      {"schema -1", R"({"schema_version":-1,"typing_wpm":55})", false, [](Settings& s) { s.typing_wpm = 55; }},
      {"schema 0", R"({"schema_version":0})", false, same},
      {"no schema", R"({"typing_wpm":55})", false, [](Settings& s) { s.typing_wpm = 55; }},
      {"empty object", "{}", false, same},
      {"bad members fall back one by one",
       R"({"history_limit":"many","typing_wpm":55,"overlay_style":"fancy","overlay_position":"top",
           "replacements":[{"from":"a"}],"custom_words":["ok"],"theme":7})",
       false,
       [](Settings& s) {
         // history_limit and overlay_style stay at their defaults because their values cannot be
         // read. One bad entry costs the whole replacements list, which falls back to empty.
         s.typing_wpm = 55;
         s.overlay_position = OverlayPosition::top;
         s.custom_words = {"ok"};
       }},
      {"out of range is normalised", R"({"history_limit":5000,"custom_words":[" a ","A"]})", false,
       [](Settings& s) {
         // 5000 is cut to the upper limit of 1000. The word " a " is trimmed to "a", after which
         // "A" counts as a repeat because case is ignored.
         s.history_limit = 1000;
         s.custom_words = {"a"};
       }},
      {"one binding", R"({"bindings":{"transcribe":"F8"}})", false,
       [](Settings& s) { s.bindings.transcribe = "F8"; }},
      {"duplicate keys: the last wins", R"({"typing_wpm":20,"typing_wpm":30})", false,
       [](Settings& s) { s.typing_wpm = 30; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock stands still, so a backup left by an earlier row would hold the name this row
    // expects.
    fs::remove_all(dir);
    fs::create_directories(dir);
    put(path, c.bytes);
    SettingsStore store = load();
    Settings want = Settings::defaults();
    c.want(want);
    EXPECT_EQ(store.current(), want);
    EXPECT_FALSE(store.has_pending_move_aside());
    if (c.moved_aside) {
      // The backup must be the only file: the original was renamed, not copied, and no fresh
      // settings file was written.
      EXPECT_EQ(names(), std::vector<std::string>{backup().filename().string()});
      EXPECT_EQ(get(backup()), c.bytes);
    } else {
      EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
      EXPECT_EQ(get(path), c.bytes);  // nothing is written back
    }
  }
}

TEST_F(StoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
  SettingsStore store = load();
  EXPECT_EQ(store.current(), Settings::defaults());
  // A missing file is a normal first start, so nothing is created and there is nothing to move
  // aside.
  EXPECT_TRUE(names().empty());
  EXPECT_FALSE(store.has_pending_move_aside());
}

TEST_F(StoreTest, BackupsNeverReplaceAnEarlierOne) {
  put(backup(), "first");
  put(backup(1), "second");
  put(path, "not json");
  // The plain name and .1 are taken, so the bytes must go to .2 and leave both earlier backups as
  // they were.
  SettingsStore store = load();
  EXPECT_EQ(get(backup()), "first");
  EXPECT_EQ(get(backup(1)), "second");
  EXPECT_EQ(get(backup(2)), "not json");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(StoreTest, UnreadableFileIsMovedAsideBeforeTheFirstSave) {
  // The byte FF makes this invalid UTF-8. Such a file is handled differently from UTF-8 text that
  // is not JSON: the load leaves it where it is and only notes that it has to be moved.
  const std::string bytes = "{\"typing_wpm\":\xff}";
  put(path, bytes);
  SettingsStore store = load();
  EXPECT_EQ(store.current(), Settings::defaults());
  EXPECT_EQ(get(path), bytes);  // left in place by the load
  EXPECT_TRUE(store.has_pending_move_aside());

  // The backup name is taken after the load, which shows that the free suffix is looked for when
  // the save does the move.
  put(backup(), "older");
  Settings change = Settings::defaults();
  change.typing_wpm = 77;
  ASSERT_TRUE(store.save(change));
  EXPECT_EQ(get(backup()), "older");
  EXPECT_EQ(get(backup(1)), bytes);
  EXPECT_EQ(get(path), settings_to_pretty_json(change));
  EXPECT_FALSE(store.has_pending_move_aside());

  // Only once: the next save simply replaces the file.
  ASSERT_TRUE(store.save(Settings::defaults()));
  // The three are settings.json and two backups. A fourth would mean that the second save had
  // moved a good file aside.
  EXPECT_EQ(names().size(), 3u);
}

TEST_F(StoreTest, ReadFailuresAndFailedMovesWaitForTheFirstSave) {
  put(path, "{\"typing_wpm\":55}");
  {
    FakeFiles fake;
    // The file itself is sound, but the store could not read it. It starts from the defaults and
    // must not overwrite content it has never seen.
    fake.fail({FileOp::read, EACCES, "", 1, 0});
    SettingsStore store = load(&fake);
    EXPECT_EQ(store.current(), Settings::defaults());
    EXPECT_TRUE(store.has_pending_move_aside());

    // The move aside fails at save: nothing is written.
    fake.fail({FileOp::rename_noreplace, EACCES, "", 1, 0});
    // Writing after a failed move would destroy the old settings, so the save gives up with the
    // system's error text. The move stays pending for a later attempt.
    auto saved = store.save(Settings::defaults());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), std::strerror(EACCES));
    EXPECT_EQ(get(path), "{\"typing_wpm\":55}");
    EXPECT_TRUE(store.has_pending_move_aside());
  }
  {
    put(path, "garbage");
    FakeFiles fake;
    fake.fail({FileOp::rename_noreplace, EBUSY, "", 1, 0});
    SettingsStore store = load(&fake);
    EXPECT_EQ(get(path), "garbage");  // the failed move is ignored at load
    EXPECT_TRUE(store.has_pending_move_aside());
    // The injected error was used up during the load, so the move now succeeds and the new file is
    // written after it.
    ASSERT_TRUE(store.save(Settings::defaults()));
    EXPECT_EQ(get(backup()), "garbage");
    EXPECT_EQ(get(path), kPrettyDefaults);
  }
}

TEST_F(StoreTest, SaveWritesThePrettyNormalisedRecordThatLoadsBack) {
  put(path, R"({"history_limit":5000,"theme":"dark"})");
  SettingsStore store = load();
  EXPECT_EQ(store.current().history_limit, 1000u);
  // The load corrected the limit in memory only; the file changes on the first save.
  EXPECT_EQ(get(path), R"({"history_limit":5000,"theme":"dark"})");

  Settings change = store.current();
  change.typing_wpm = 500;
  change.schema_version = 9;
  // The words are trimmed and the second is dropped as a repeat of the first, so ignoring case has
  // to work for Cyrillic as well as for ASCII.
  change.custom_words = {" Жук ", "жук", "Ёж"};
  change.selected_channel = 0;
  auto saved = store.save(change);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->typing_wpm, 200u);
  EXPECT_EQ(saved->schema_version, 1u);
  EXPECT_EQ(saved->custom_words, (std::vector<std::string>{"Жук", "Ёж"}));
  EXPECT_EQ(store.current(), *saved);
  EXPECT_EQ(get(path), settings_to_pretty_json(*saved));
  // Unknown keys are not carried over: theme was in the loaded file and is gone once the record
  // has been saved.
  EXPECT_EQ(get(path).find("theme"), std::string::npos);
  EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});

  // Reading the saved file gives the same record, so normalising it a second time changes nothing.
  EXPECT_EQ(load().current(), *saved);
}

TEST_F(StoreTest, SaveIntoAMissingFolderCreatesIt) {
  // Neither a nor b exists. The load treats that like a missing file, and the save creates both
  // levels.
  path = dir / "a" / "b" / "settings.json";
  SettingsStore store = load();
  ASSERT_TRUE(store.save(Settings::defaults()));
  EXPECT_EQ(get(path), kPrettyDefaults);
}

TEST_F(StoreTest, FailedSaveKeepsFileAndRecord) {
  put(path, R"({"typing_wpm":55})");
  SettingsStore store = load();
  Settings change = store.current();
  change.typing_wpm = 66;

  // A non-empty folder put in the file's place after the load.
  fs::remove(path);
  // A file cannot be renamed over a folder, so the save fails at its last step, after the
  // temporary file was written. That file must be gone afterwards, and the folder untouched.
  fs::create_directories(path / "inside");
  auto saved = store.save(change);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::strerror(EISDIR));
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  // The record in memory changes only after the file has been replaced, so it still holds 55 and
  // not 66.
  EXPECT_EQ(store.current().typing_wpm, 55u);
  fs::remove_all(path);

  // A rename or write that fails with the old file in place.
  put(path, "{}");
  // The faults hit different stages of a save: replacing the old file, writing the new bytes and
  // creating the folder. Whichever one fails, the outcome must be the same.
  for (FakeFiles::Fault fault : {FakeFiles::Fault{FileOp::rename_replacing, EXDEV, "", 1, 0},
                                 FakeFiles::Fault{FileOp::write, ENOSPC, "", 1, 10},
                                 FakeFiles::Fault{FileOp::create_folders, EROFS, "", 1, 0}}) {
    FakeFiles fake;
    SettingsStore faked = load(&fake);
    // Set after the load, so that only the save meets the fault.
    fake.fail(fault);
    auto failed = faked.save(change);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), std::strerror(fault.code));
    EXPECT_EQ(get(path), "{}");
    EXPECT_EQ(faked.current(), Settings::defaults());
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  }
}

}  // namespace
