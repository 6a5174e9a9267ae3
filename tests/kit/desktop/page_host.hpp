// The program's page in its own web view, for tests of the front end: the
// command host (the program's start-up with the real page and a line
// protocol on its standard input) on a private display, with temporary
// data and XDG folders and the web view settings tests need.
//
//   testkit::PrivateDisplay display;
//   testkit::PageHost host(display);
//   ASSERT_TRUE(host.ready()) << host.error_output();
//   auto answer = host.call("get_app_info");       // [true, value]
//   host.click(".toggle");  host.key("ctrl+a");  host.screenshot("frame.png");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/desktop/private_display.hpp"

namespace desktop_test {
class Child;
}

namespace testkit {

class PageHost {
 public:
  // Starts the host on `display` and waits (at most 30 s) until its page
  // has loaded with the bridge in place. `extra_env` entries ("NAME=VALUE")
  // come last and win (a test hub's catalog and CA, say).
  explicit PageHost(const PrivateDisplay& display, const std::vector<std::string>& extra_env = {});
  ~PageHost();
  PageHost(const PageHost&) = delete;
  PageHost& operator=(const PageHost&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const;
  // The temporary folders: the application data folder and the XDG ones.
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "app"; }
  std::filesystem::path config_dir() const { return root_ / "config"; }

  // Sends a protocol line and returns the answer line that starts with
  // `answer` (nothing when none came in time).
  std::optional<std::string> request(const std::string& line, const std::string& answer);
  // Shows the main window as the program does.
  bool show();
  // Runs an async function body in the page; its value, or
  // {"script-error": answer} when it threw.
  nlohmann::json eval(const std::string& body);
  // Calls a command through the page's bridge: [true, result] or
  // [false, rejection].
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Waits until the expression is true in the page.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Clicks the centre of the first element matching the selector.
  bool click(const std::string& selector);
  // Presses a key combination (xdotool's names) into the focused window.
  bool key(const std::string& combo);
  // Writes the whole display into $VOCARIN_SCREENSHOT_DIR/name.
  bool screenshot(const std::string& name) const;
  std::string error_output();

 private:
  std::optional<std::string> main_window();

  const PrivateDisplay& display_;
  std::filesystem::path root_;
  std::unique_ptr<desktop_test::Child> host_;
  bool ready_ = false;
};

}  // namespace testkit
