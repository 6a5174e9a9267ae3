// The settings file against kills and power loss.
//
// Kills: a child process saves two records in turn through the store's save
// path, and is killed with SIGKILL at moments drawn from a seeded
// generator; after every kill the file loads as exactly one of the two
// records, and start-up over it neither moves it aside nor loses a field.
// Power loss: every disk state that a loss during one save can leave loads
// as the old or the new record, also when the old file was unreadable (its
// bytes are then kept aside).
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files/fake_files.hpp"
#include "platform/files/tests/crash_replay.hpp"
#include "settings/normalize.hpp"
#include "settings/store.hpp"

namespace fs = std::filesystem;
using namespace vocarin::settings;
using platform::files::FakeFiles;
using platform::files::FileOp;
namespace replay = platform::files::testing;

namespace {

constexpr std::int64_t kNow = 1700000000;

// Two records that differ in many fields, one with a long word list so a
// save takes a while.
Settings record(int which) {
  Settings s = Settings::defaults();
  s.selected_model = which ? "whisper-small" : "whisper-tiny";
  s.history_limit = which ? 50 : 7;
  s.audio_feedback_volume = which ? 0.25f : 0.75f;
  s.selected_language = which ? "ru" : "en";
  s.translate_to_english = which == 1;
  for (int i = 0; i < (which ? 400 : 150); ++i) s.custom_words.push_back("слово" + std::to_string(i * 2 + which));
  s.replacements.push_back({"from" + std::to_string(which), "to" + std::to_string(which)});
  return normalize_settings(s);
}

class SettingsKill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "settings-kill-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    path = dir / "settings.json";
  }
  void TearDown() override { fs::remove_all(dir); }

  SettingsStore load(platform::files::FileSystem& files) {
    SettingsStore::Options options;
    options.files = &files;
    options.unix_seconds = [] { return kNow; };
    return SettingsStore::load(path, options);
  }

  // Start-up over the folder: the record, and whether anything was moved.
  std::pair<Settings, bool> start_up() {
    FakeFiles files;
    SettingsStore store = load(files);
    bool moved = store.has_pending_move_aside();
    for (const auto& call : files.calls()) moved = moved || call.op == FileOp::rename_noreplace;
    return {store.current(), moved};
  }

  fs::path dir;
  fs::path path;
};

TEST_F(SettingsKill, KilledSaverLeavesOldOrNewRecord) {
  const Settings a = record(0), b = record(1);
  {
    FakeFiles files;
    ASSERT_TRUE(load(files).save(a));
  }
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> moment_us(0, 20000);
  constexpr int kKills = 300;
  int saw_a = 0, saw_b = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeFiles files;
      SettingsStore store = load(files);
      for (int i = 0;; ++i) {
        if (!store.save(i % 2 ? a : b)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with " << status;

    const auto [loaded, moved] = start_up();
    ASSERT_FALSE(moved) << "kill " << kill << " left a file that start-up moves aside";
    ASSERT_TRUE(loaded == a || loaded == b) << "kill " << kill << " left a record that is neither";
    (loaded == a ? saw_a : saw_b)++;
  }
  std::printf("settings: %d kills survived (%d old, %d new record)\n", kKills, saw_a, saw_b);
  EXPECT_GT(saw_a + saw_b, 0);
}

TEST_F(SettingsKill, PowerLossDuringSaveLeavesOldOrNewRecord) {
  const Settings a = record(0), b = record(1);
  struct Case {
    const char* name;
    std::string old_file;  // empty: written from record a
    bool old_readable;
  };
  const Case cases[] = {{"over a saved file", "", true},
                        {"over an unreadable file", "{\"history_limit\": ", false},
                        {"first save", "<none>", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (c.old_file.empty()) {
      FakeFiles files;
      ASSERT_TRUE(load(files).save(a));
    } else if (c.old_file != "<none>") {
      replay::write_folder_image(dir, {{"settings.json", c.old_file}});
    }
    const auto before = replay::read_folder_image(dir);
    replay::RecordingFiles files;
    SettingsStore store = load(files);
    const Settings old_record = store.current();
    ASSERT_TRUE(store.save(b));
    const auto states = replay::crash_states(before, files.calls());
    ASSERT_GT(states.size(), 2u);
    for (const auto& state : states) {
      replay::write_folder_image(dir, state);
      const auto [loaded, moved] = start_up();
      EXPECT_TRUE(loaded == old_record || loaded == b);
      if (loaded == b) { EXPECT_FALSE(moved); }
      if (!c.old_readable) {
        // The unreadable bytes are in the folder, under one name or another.
        bool kept = false;
        for (const auto& [name, bytes] : state) kept = kept || bytes == c.old_file;
        EXPECT_TRUE(kept) << "a power loss lost the unreadable file";
      }
    }
  }
}

}  // namespace
