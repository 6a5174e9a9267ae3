/*
 * Runs the single-instance probe as separate processes against one folder and checks who becomes
 * the first instance. The first one's output must be awaited before another is started, since that
 * line shows that the channel is claimed. Later launches hand over their arguments and end, and
 * the first prints them and ends too.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>

#include "child.hpp"

namespace {

namespace fs = std::filesystem;

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("si-test-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Left uncreated, so that the probe has to make it and the permissions checked are its own
    // choice.
    folder_ = root_ / "instance";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Child can't be copied; returning a fresh temporary constructs it directly in the caller's
  // variable.
  desktop_test::Child probe(std::vector<std::string> args = {}) {
    std::vector<std::string> argv{SINGLE_INSTANCE_PROBE, folder_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return desktop_test::Child(argv);
  }

  fs::path root_, folder_;
};

TEST_F(SingleInstance, SecondLaunchHandsOverAndEndsWhileFirstGetsItOnItsMainThread) {
  auto first = probe();
  ASSERT_TRUE(first.line_starting("first"));
  EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);

  auto second = probe({"--start-hidden", "two words"});
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.lines().size(), 0u);

  auto message = first.line_starting("message");
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "message --start-hidden two words | " + fs::current_path().string() + " | main-thread");
  EXPECT_EQ(first.wait(), 0);
}

TEST_F(SingleInstance, StaleSocketOfAKilledInstanceIsReplaced) {
  {
    auto killed = probe();
    ASSERT_TRUE(killed.line_starting("first"));
    // SIGKILL can't be handled, so the probe has no chance to remove its socket.
    killed.signal(SIGKILL);
    killed.wait();
  }
  ASSERT_TRUE(fs::exists(folder_ / "socket"));

  auto next = probe();
  ASSERT_TRUE(next.line_starting("first"));
  auto second = probe({"again"});
  EXPECT_EQ(second.wait(), 0);
  // The message reaches the new instance, so the old socket file was really replaced and not just
  // tolerated.
  ASSERT_TRUE(next.line_starting("message again"));
}

TEST_F(SingleInstance, FolderThatIsNotPrivateStartsWithoutTheChannel) {
  fs::create_directories(folder_);
  // Others may read and enter the folder with 0755; the probe must then run without a socket and
  // leave none behind.
  chmod(folder_.c_str(), 0755);
  auto alone = probe();
  ASSERT_TRUE(alone.line_starting("first without channel"));
  EXPECT_EQ(alone.wait(), 0);
  EXPECT_NE(alone.error_output().find("starting without the single-instance channel"), std::string::npos);
  EXPECT_FALSE(fs::exists(folder_ / "socket"));
}

}  // namespace
