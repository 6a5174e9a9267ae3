// Power loss during a persisted write: every state the disk may hold after
// a loss at any point of `replace_file_atomically` has the old or the new
// bytes under the target's name; and the replay does see the faults it is
// there for (a write in place tears the file, an unsynced rename may be
// lost).
#include "platform/files/tests/crash_replay.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace platform::files;
using namespace platform::files::testing;

namespace {

class CrashReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "crash-replay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(CrashReplay, AtomicReplaceLeavesOldOrNewAtEveryPoint) {
  const std::string old_bytes(5000, 'o');
  const std::string new_bytes(7000, 'n');
  for (const bool existed : {true, false}) {
    write_folder_image(dir, existed ? FolderImage{{"state.json", old_bytes}} : FolderImage{});
    const FolderImage before = read_folder_image(dir);
    RecordingFiles files;
    ASSERT_TRUE(replace_file_atomically(files, dir / "state.json", new_bytes));
    const auto states = crash_states(before, files.calls());
    EXPECT_GT(states.size(), 3u);
    bool saw_new = false;
    for (const auto& state : states) {
      auto it = state.find("state.json");
      if (it == state.end()) {
        EXPECT_FALSE(existed) << "the old file vanished";
        continue;
      }
      EXPECT_TRUE(it->second == old_bytes || it->second == new_bytes) << it->second.size() << " bytes";
      saw_new = saw_new || it->second == new_bytes;
    }
    EXPECT_TRUE(saw_new);
  }
}

TEST_F(CrashReplay, SeesTornWritesAndLostRenames) {
  const FolderImage before{{"state.json", "old"}};
  // Written in place: a loss can leave a part of the new bytes.
  const auto in_place = crash_states(before, {{DiskCall::Kind::write, "state.json", {}, "new bytes"}});
  bool torn = false;
  for (const auto& s : in_place) torn = torn || (s.at("state.json") != "old" && s.at("state.json") != "new bytes");
  EXPECT_TRUE(torn);
  // Renamed but the folder never flushed: the old file may come back.
  const auto unsynced = crash_states(before, {{DiskCall::Kind::write, "state.json.tmp", {}, "new"},
                                              {DiskCall::Kind::rename, "state.json.tmp", "state.json", {}}});
  bool old_back = false, new_seen = false;
  for (const auto& s : unsynced) {
    old_back = old_back || s.at("state.json") == "old";
    new_seen = new_seen || s.at("state.json") == "new";
  }
  EXPECT_TRUE(old_back);
  EXPECT_TRUE(new_seen);
}

}  // namespace
