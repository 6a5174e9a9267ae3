// The Settings screen in the program's own web view over the real
// backend (the product's neighbours, temporary folders): a switch stored in
// settings.json, a refusal shown under its row, and the capture dialog
// with keys pressed on the display.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/desktop/page_host.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SettingsWebView : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    host_ = std::make_unique<testkit::PageHost>(display_);
    ASSERT_TRUE(host_->ready()) << "the page did not load: " << host_->error_output();
    ASSERT_TRUE(host_->show());
    ASSERT_TRUE(host_->wait_for("document.querySelector('#setting-append_trailing_space')", std::chrono::seconds(20)))
        << host_->error_output();
  }

  json eval(const std::string& body) { return host_->eval(body); }
  // Scrolls the element into the middle of the window, then clicks it.
  bool click(const std::string& selector) {
    eval("document.querySelector(" + json(selector).dump() + ")?.scrollIntoView({block: 'center'}); return 0;");
    return host_->click(selector);
  }
  std::string text(const std::string& selector) {
    const json value = eval("return document.querySelector(" + json(selector).dump() + ")?.textContent ?? null;");
    return value.is_string() ? value.get<std::string>() : std::string("<none>");
  }
  json stored() {
    std::ifstream file(host_->data_dir() / "settings.json");
    return json::parse(file, nullptr, false);
  }
  // Types text into the focused window, one key at a time.
  void type(const std::string& keys) {
    for (char c : keys) ASSERT_TRUE(host_->key(c == '.' ? "period" : std::string(1, c)));
  }

  testkit::PrivateDisplay display_;
  std::unique_ptr<testkit::PageHost> host_;
};

TEST_F(SettingsWebView, SettingsIsTheFirstTabAndASwitchIsStored) {
  EXPECT_EQ(eval("return [...document.querySelectorAll('[role=tab]')].map(t => t.id);"),
            json::parse(R"(["tab-settings","tab-models","tab-history","tab-dictionary","tab-replacements",)"
                        R"("tab-snippets","tab-stats","tab-diagnostics"])"));
  EXPECT_EQ(eval("return document.querySelector('[aria-selected=true]').id;"), "tab-settings");
  EXPECT_TRUE(host_->wait_for("document.querySelector('.sidebar-version-line').textContent === 'v0.1.0'"))
      << text(".sidebar-version-line");
  EXPECT_EQ(eval("return document.querySelectorAll('.group-label').length;"), 7);

  ASSERT_TRUE(click("#setting-append_trailing_space"));
  ASSERT_TRUE(host_->wait_for("document.querySelector('#setting-append_trailing_space').getAttribute('aria-checked') === 'true'"))
      << host_->error_output();
  EXPECT_EQ(stored().value("append_trailing_space", false), true);
  EXPECT_TRUE(host_->screenshot("settings.png"));
}

TEST_F(SettingsWebView, AFractionalHoldThresholdShowsTheBackendsRefusalUnderItsRow) {
  const std::string field = "document.querySelector('#setting-hold_threshold_ms')";
  ASSERT_TRUE(click("#setting-hold_threshold_ms"));
  ASSERT_TRUE(host_->wait_for("document.activeElement?.id === 'setting-hold_threshold_ms'"));
  ASSERT_TRUE(host_->key("ctrl+a"));
  type("300.5");
  ASSERT_TRUE(host_->wait_for(field + ".value === '300.5'")) << eval("return " + field + ".value;");
  ASSERT_TRUE(click(".page-title"));
  const std::string error_of_row = field + ".closest('.row').querySelector('.row-error')";
  ASSERT_TRUE(host_->wait_for(error_of_row)) << host_->error_output();
  const std::string message = eval("return " + error_of_row + ".textContent;").get<std::string>();
  EXPECT_TRUE(message.starts_with("Некорректное значение настройки: ")) << message;
  // Nothing was stored: the file is still absent or holds the old value.
  const json file = stored();
  EXPECT_TRUE(file.is_discarded() || file.value("hold_threshold_ms", 0) == 300) << file;
  EXPECT_EQ(eval("return " + field + ".value;"), "300.5");
}

TEST_F(SettingsWebView, TheCaptureDialogShowsACombinationPressedOnTheDisplay) {
  // The product's providers always run the shortcut service: its status
  // holds no error.
  EXPECT_EQ(host_->call("get_shortcut_status"), json::parse("[true,null]"));
  ASSERT_TRUE(click("[aria-label='Изменить: горячая клавиша записи']"));
  ASSERT_TRUE(host_->wait_for("document.querySelector('[role=dialog]')"));
  // A bound combination: the capture reaches the page and the backend's
  // capture listener alike.
  ASSERT_TRUE(host_->key("ctrl+alt+z"));
  ASSERT_TRUE(host_->wait_for("document.querySelector('.hotkey-chip-lg')")) << host_->error_output();
  const std::string error = text(".modal .field-error");
  EXPECT_TRUE(error.empty() || error == "<none>") << error;
  // The backend's events name the side while only one side is held.
  const std::string captured = text(".hotkey-chip-lg");
  EXPECT_TRUE(std::regex_match(captured, std::regex(R"(ctrl(_left)?\+alt(_left)?\+z)"))) << captured;
  EXPECT_TRUE(host_->screenshot("capture.png"));
}

}  // namespace
