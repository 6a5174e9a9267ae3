// Every choice the page offers in its selects is a value the backend
// accepts: each (key, value) the page's option tables list (written by the
// ui_unit_labels step) goes through update_setting into the real settings
// store and comes back unchanged, also from a fresh read.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "lib/tests/app_kit.hpp"

namespace vocarin::testing {
namespace {

using nlohmann::json;

TEST(LabelsRoundTrip, EveryOptionValueIsStoredAndAnsweredUnchanged) {
  const char* path = std::getenv("VOCARIN_UI_OPTIONS");
  ASSERT_NE(path, nullptr) << "VOCARIN_UI_OPTIONS is not set (ctest sets it)";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path << " is missing: ui_unit_labels writes it";
  const json rows = json::parse(in);
  ASSERT_TRUE(rows.is_array());
  ASSERT_GE(rows.size(), 10u);

  FakeProviders fakes;
  AssembledApp::Options options;
  options.providers = fakes.providers();
  AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();

  for (const auto& row : rows) {
    const std::string key = row.at("key");
    const std::string value = row.at("value");
    SCOPED_TRACE(key + " = " + value);
    const auto answer = app.call("update_setting", {{"key", key}, {"valueJson", json(value).dump()}});
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(json::parse(answer.json).at(key), value);
    EXPECT_EQ(json::parse(app.call("get_settings").json).at(key), value);
  }
  // The last write of each key is what settings.json holds.
  std::ifstream stored(app.data_dir() / "settings.json");
  ASSERT_TRUE(stored);
  const json file = json::parse(stored);
  for (const auto& row : rows) {
    json last;
    for (const auto& r : rows) {
      if (r.at("key") == row.at("key")) last = r.at("value");
    }
    EXPECT_EQ(file.at(row.at("key").get<std::string>()), last);
  }
}

}  // namespace
}  // namespace vocarin::testing
