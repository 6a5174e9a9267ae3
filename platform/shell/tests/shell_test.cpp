/*
 * Runs the real shell backing against a scripted xdg-open and compares what the script received
 * with what was passed in. The fixture puts the script's folder at the front of PATH, which the
 * spawn searches, and restores PATH afterwards. Because the child runs detached, its arguments
 * travel back through a file that output() waits for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/shell.hpp"

namespace {

namespace fs = std::filesystem;

// A fake xdg-open first in PATH that writes its arguments, one a line.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("shell-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    std::ofstream script(root_ / "bin" / "xdg-open");
    // The final mv puts the finished file in place in one step, so output() cannot see it half
    // written.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (root_ / "out.tmp").string()
           << "\"\nmv \"" << (root_ / "out.tmp").string() << "\" \"" << (root_ / "out").string() << "\"\n";
    script.close();
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    // Copied before setenv, which can invalidate the pointer getenv returned.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(root_);
  }
  std::string output() {
    // Polls for up to 500 * 10 ms = 5 seconds; a file that never appears reads as empty text.
    for (int i = 0; i < 500 && !fs::exists(root_ / "out"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(root_ / "out");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root_;
  std::string old_path_;
};

TEST_F(Shell, OpensWithOneArgumentAndNoShell) {
  // A shell would split this at the space and the semicolon and run the touch.
  const std::string url = "https://example.com/a b;$(touch pwned)'\"";
  ASSERT_TRUE(platform::shell::real_shell().open_url(url));
  EXPECT_EQ(output(), url + "\n");
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(Shell, OpensAFolder) {
  ASSERT_TRUE(platform::shell::real_shell().open_folder(root_ / "my models"));
  EXPECT_EQ(output(), (root_ / "my models").string() + "\n");
}

TEST_F(Shell, MissingProgramIsTheFailure) {
  // This folder is not created, so the lookup finds no xdg-open and the spawn itself fails.
  setenv("PATH", (root_ / "empty").c_str(), 1);
  auto opened = platform::shell::real_shell().open_url("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "No such file or directory");
}

}  // namespace
