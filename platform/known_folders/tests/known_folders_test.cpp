/*
 * Runs the Linux resolution over a table of made-up environments, then checks both outcomes of the
 * fake. The variables come from a map, so the process's own environment cannot change a result.
 */
#include "platform/known_folders/known_folders.hpp"

#include <gtest/gtest.h>

#include <map>

namespace platform::known_folders {
namespace {

TEST(KnownFolders, LinuxResolution) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string expected;  // a path, or the error text
  };
  // Failure rows need XDG_DATA_HOME to be unusable too: with "/xdg" set and no HOME, resolution
  // still succeeds, since HOME is read only in the fallback.
  const Case cases[] = {
      {{{"VOCARIN_DATA_DIR", "/data/v"}, {"HOME", "/home/u"}}, "/data/v"},
      {{{"VOCARIN_DATA_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.vocarin.desktop"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/app.vocarin.desktop"},
      {{{"XDG_DATA_HOME", "relative/x"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.vocarin.desktop"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.vocarin.desktop"},
      {{{"XDG_DATA_HOME", "/xdg"}}, "/xdg/app.vocarin.desktop"},
      {{}, "cannot resolve the application data folder: HOME is not set"},
      {{{"HOME", ""}}, "cannot resolve the application data folder: HOME is not set"},
  };
  for (const Case& c : cases) {
    LinuxKnownFolders folders([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      // An empty value stays distinct from a missing one, so both paths through the resolver get
      // exercised.
      return it->second;
    });
    auto dir = folders.app_data_dir("app.vocarin.desktop");
    // Path and error share one string column, so an unexpected failure shows its text in the
    // mismatch.
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected);
  }
}

TEST(KnownFolders, FakeRootAndFailure) {
  FakeKnownFolders fake("/tmp/root");
  EXPECT_EQ(fake.app_data_dir("id")->string(), "/tmp/root/id");
  fake.fail_with("no folder");
  EXPECT_EQ(fake.app_data_dir("id").error(), "no folder");
}

}  // namespace
}  // namespace platform::known_folders
