/*
 * These tests pin the fixed application description and the way its updater entry is read. The
 * first builds the configuration from a one-file asset table and compares it with literal values,
 * so a deliberate change to the description must be made here too. The second feeds small updater
 * entries to the three readers through their pointer overloads, which needs no whole
 * configuration, and then covers a null entry and a configuration without one.
 */
#include "lib/base/app_context/app_context.hpp"

#include <gtest/gtest.h>

namespace vocarin {
namespace {

TEST(AppContext, Values) {
  desktop::AssetTable assets;
  assets.files["/index.html"] = {1, 2, 3};
  const auto c = build_app_context(assets);
  EXPECT_EQ(c.product_name, "Vocarin");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "app.vocarin.desktop");
  EXPECT_EQ(c.description, "Local speech-to-text for Windows");
  EXPECT_EQ(c.assets.files.at("/index.html").size(), 3u);
  ASSERT_EQ(c.windows.size(), 1u);
  const desktop::WindowSpec* w = c.window("main");
  // Being an assertion, this ends the test before the checks below dereference a null window.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Vocarin");
  EXPECT_EQ(w->width, 960);
  EXPECT_EQ(w->height, 680);
  EXPECT_EQ(w->min_width, 720);
  EXPECT_EQ(w->min_height, 520);
  EXPECT_FALSE(w->max_width || w->max_height || w->x || w->y);
  EXPECT_TRUE(w->center);
  EXPECT_FALSE(w->create_at_start);
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable && w->decorations && w->shadow);
  EXPECT_TRUE(w->focus && w->focusable && w->drag_drop && w->javascript && w->autofill);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->always_on_bottom ||
               w->visible_on_all_workspaces || w->skip_taskbar || w->content_protected || w->zoom_hotkeys ||
               w->incognito || w->browser_extensions || w->use_https_scheme);
  EXPECT_FALSE(w->theme.has_value());
  EXPECT_TRUE(w->additional_browser_args.empty());

  std::vector<std::string> directives;
  for (const auto& d : c.csp) directives.push_back(d.name);
  // Comparing whole vectors pins the order of the directives as well as their names.
  EXPECT_EQ(directives, (std::vector<std::string>{"default-src", "script-src", "style-src", "img-src", "connect-src"}));
  // Only the start of the policy text is compared: whatever follows "asset: " in img-src, and the
  // sources of connect-src, may change without failing here.
  EXPECT_TRUE(desktop::csp_text(c.csp).starts_with(
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: asset: "));

  const nlohmann::json* updater = c.facility("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(c.facility_settings.size(), 1u);
  EXPECT_EQ(updater->size(), 3u);
  EXPECT_EQ((*updater)["windows"], (nlohmann::json{{"installMode", "passive"}}));
  // The entry is const, and operator[] on a const json does no bounds check, so the size must be
  // settled before element 0 is read.
  ASSERT_EQ((*updater)["endpoints"].size(), 1u);
  const std::string endpoint = (*updater)["endpoints"][0];
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/releases/latest.json"));
  // "latest.json" has 11 characters; cutting them leaves the address up to and including
  // "/releases/", to which the policy file name is added.
  EXPECT_EQ(update_policy_address(c), endpoint.substr(0, endpoint.size() - 11) + "policy.json");
  EXPECT_FALSE(insecure_transport_allowed(c));

  ASSERT_EQ(c.grants.size(), 1u);
  EXPECT_EQ(c.grants[0].windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.grants[0].local_pages_only);
  EXPECT_EQ(c.grants[0].allowed_operations,
            (std::vector<std::string>{"event:listen", "event:unlisten", "event:emit"}));
  EXPECT_EQ(c.development.dev_url, "http://localhost:1420");
  // The size is asserted first so that indexing byte 1 stays in range.
  ASSERT_GE(c.default_icon_png.size(), 8u);
  EXPECT_EQ(c.default_icon_png[1], 'P');  // a PNG signature
}

TEST(AppContext, UpdaterEntryReaders) {
  using nlohmann::json;
  struct Case {
    json entry;
    std::string key;
    std::optional<std::string> policy;
    bool insecure;
  };
  // The second row has a usable address in second place, yet no policy results because the first
  // element decides. "yes" is text, not a boolean, so it does not allow insecure transport. A bare
  // "latest.json" is 11 characters long, the shortest text that passes the length rule. The last
  // row is an array instead of an object and gives the same answers as an empty entry.
  const Case cases[] = {
      {json{{"pubkey", "KEY"}, {"endpoints", {"https://u.example/releases/latest.json"}}}, "KEY",
       "https://u.example/releases/policy.json", false},
      {json{{"pubkey", 5}, {"endpoints", {"https://u.example/other.json", "https://u.example/latest.json"}}}, "",
       std::nullopt, false},
      {json{{"endpoints", json::array()}, {"dangerousInsecureTransportProtocol", true}}, "", std::nullopt, true},
      {json{{"endpoints", {7}}, {"dangerousInsecureTransportProtocol", "yes"}}, "", std::nullopt, false},
      {json{{"endpoints", {"latest.json"}}}, "", "policy.json", false},
      {json{{"endpoints", {"/latest.json"}}}, "", "/policy.json", false},
      {json::array(), "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The entry is printed on failure because all rows share these three lines.
    EXPECT_EQ(update_public_key(&c.entry), c.key) << c.entry;
    EXPECT_EQ(update_policy_address(&c.entry), c.policy) << c.entry;
    EXPECT_EQ(insecure_transport_allowed(&c.entry), c.insecure) << c.entry;
  }
  EXPECT_EQ(update_public_key(static_cast<const json*>(nullptr)), "");
  desktop::AppConfiguration without;
  EXPECT_EQ(update_public_key(without), "");
  EXPECT_EQ(update_policy_address(without), std::nullopt);
}

}  // namespace
}  // namespace vocarin
