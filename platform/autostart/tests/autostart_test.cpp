/*
 * Tests exec_value() on its own and XdgAutostart against real files. The fixture points
 * XDG_CONFIG_HOME at a temporary folder, so entries built without a folder land there and not in
 * the user's own configuration.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/autostart/autostart.hpp"

namespace {

namespace fs = std::filesystem;
using platform::autostart::XdgAutostart;

class Autostart : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; clearing the folder
    // first removes what an earlier run with the same id left.
    root_ = fs::temp_directory_path() / ("autostart-test-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Has to be set before an entry is used, since the folder is looked up on each entry_path()
    // call.
    setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  fs::path root_;
};

TEST(ExecValue, QuotesAndEscapesByTheDesktopEntryRules) {
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/usr/bin/vocarin", R"("/usr/bin/vocarin")"},
      {"/opt/My Apps/vocarin", R"("/opt/My Apps/vocarin")"},
      // '"', '`', '$' and '\' get a backslash inside the quotes, '%' is
      // doubled; then every backslash is escaped once more for the value.
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`x`", R"("/a\\`x\\`")"},
      {"/100%", R"("/100%%")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/a\nb", R"("/a\nb")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::autostart::exec_value(c.path), c.exec) << c.path;
}

TEST_F(Autostart, EnableWritesTheEntryThatIsEnabledThenDisableRemovesIt) {
  // Puts a space, quotes, '$', '%' and a backslash into one path, to take all the escapes through
  // a real file.
  const fs::path program = "/opt/odd \"name\" $dir %u\\x/vocarin";
  XdgAutostart entry("app.vocarin.desktop", "Vocarin", std::nullopt, program);
  // The identifier already ends in ".desktop" and still gets the suffix.
  EXPECT_EQ(entry.entry_path(), root_ / "autostart" / "app.vocarin.desktop.desktop");
  // Neither the file nor its folder exists yet: the answer is false, not an error.
  EXPECT_EQ(entry.is_enabled().value(), false);

  ASSERT_TRUE(entry.enable());
  const std::string text = read(entry.entry_path());
  // In the file the quotes read `\\"`, the dollar `\\$`, the percent `%%` and the backslash
  // `\\\\`. The line breaks at both ends pin the whole line.
  EXPECT_NE(text.find("\nExec=\"/opt/odd \\\\\"name\\\\\" \\\\$dir %%u\\\\\\\\x/vocarin\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(entry.is_enabled().value(), true);
  EXPECT_FALSE(fs::exists(entry.entry_path().string() + ".tmp"));

  ASSERT_TRUE(entry.disable());
  EXPECT_FALSE(fs::exists(entry.entry_path()));
  EXPECT_TRUE(entry.disable()) << "a missing entry is success";
  EXPECT_EQ(entry.is_enabled().value(), false);
}

TEST_F(Autostart, ForeignOrHiddenEntriesDoNotCountAsEnabled) {
  XdgAutostart entry("app.vocarin.desktop", "Vocarin", std::nullopt, fs::path("/usr/bin/vocarin"));
  // enable() is not called here, so the test makes the folder itself.
  fs::create_directories(entry.entry_path().parent_path());
  struct Case {
    std::string text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=\"/usr/bin/vocarin\"\n", true},
      {"[Desktop Entry]\nExec=\"/usr/bin/vocarin\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/vocarin\n", false},
      {"[Desktop Entry]\nExec=\"/other/vocarin\"\n", false},
      {"[Other]\nExec=\"/usr/bin/vocarin\"\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // is_enabled() reads it; each case overwrites the last.
    std::ofstream(entry.entry_path()) << c.text;
    EXPECT_EQ(entry.is_enabled().value(), c.enabled) << c.text;
  }
}

TEST_F(Autostart, FailuresCarryTheSystemText) {
  // The autostart folder's place is taken by a file.
  std::ofstream(root_ / "autostart") << "x";
  XdgAutostart entry("app.vocarin.desktop", "Vocarin", std::nullopt, fs::path("/usr/bin/vocarin"));
  // Fails because a regular file stands where the folder should be made.
  auto enabled = entry.enable();
  ASSERT_FALSE(enabled);
  EXPECT_FALSE(enabled.error().empty());
  // A file used as a folder is a different error from a missing entry, so it is reported and not
  // turned into false.
  EXPECT_EQ(entry.is_enabled().error(), "Not a directory");
}

}  // namespace
