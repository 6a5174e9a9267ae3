// Runs the x-target test client for a test: a top-level window that logs, as
// JSON lines, every key, button and focus event reaching it and every text it
// pasted, and takes commands on its standard input.
//
//   testkit::XTarget target({"--title", "Editor"});
//   ASSERT_TRUE(target.ready());           // mapped (and focused)
//   ... press keys ...
//   auto press = target.wait_for([](const nlohmann::json& e) {
//     return e["event"] == "key_press" && e["keysym_name"] == "F9"; });
//
// Arguments of x-target: --title T (default "x_target"), --geometry WxH+X+Y
// (default 400x300+0+0), --log FILE, --wm (minimal EWMH manager: sets
// _NET_SUPPORTED, _NET_SUPPORTING_WM_CHECK, _NET_CLIENT_LIST and
// _NET_ACTIVE_WINDOW, maps and activates new windows, answers activation
// messages), --no-window (with --wm: only the manager), --no-focus (do not
// take the input focus when mapped), --no-net-name (set WM_NAME only).
//
// Events ("event" member):
//   ready {window, x, y, width, height}   once mapped (window 0 with --no-window)
//   key_press / key_release {keycode, keysym, keysym_name, base_keysym,
//       base_keysym_name, state, modifiers: ["shift","lock","ctrl","mod1",
//       "mod2","mod3","mod4","mod5"], char (typed text: "" for none, "\n"
//       for Return), time}
//   button_press / button_release {button, x, y, x_root, y_root, state,
//       modifiers, time}
//   focus_in / focus_out
//   paste {target, text}      after Ctrl+V, Ctrl+Shift+V, Shift+Insert or the
//                             "paste" command; text null when nothing came
//   owned {targets} / own_failed, selection_request {target}, selection_lost,
//   disowned, delay {ms}, paste_delay {ms}, focused {window}, pong {text}, destroyed,
//   activated {window} (--wm), error {message}
//
// Commands (one per line on standard input):
//   own text TEXT | own image | own both TEXT   own CLIPBOARD (text targets:
//       TARGETS TIMESTAMP UTF8_STRING STRING TEXT COMPOUND_TEXT text/plain
//       text/plain;charset=utf-8; image: image/png) | own gtk TEXT (the
//       target list of a GTK text field, MULTIPLE and SAVE_TARGETS included)
//   disown, delay MS (before every selection answer), focus,
//   paste [TARGET] (default UTF8_STRING), paste_delay MS (before the request
//   that a paste key makes),
//   ping TEXT (answers pong once every earlier request reached the server
//       and every event the server sent before is logged),
//   destroy (destroys the window and ends)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace testkit {

// Path of the x-target binary of this build.
const char* x_target_path();

class XTarget {
 public:
  explicit XTarget(const std::vector<std::string>& args = {});
  ~XTarget();
  XTarget(const XTarget&) = delete;
  XTarget& operator=(const XTarget&) = delete;

  // Waits for the "ready" line; false when the client ended or timed out.
  bool ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The window (an XID), 0 before ready().
  unsigned long window() const { return window_; }

  // Sends one command line.
  void command(const std::string& line);
  // Sends "ping" and waits for its pong: every earlier request of the
  // client has then reached the server and its log lines are in.
  bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Every event logged so far.
  std::vector<nlohmann::json> events() const;
  // Events whose "event" member is one of the names given.
  std::vector<nlohmann::json> events(std::initializer_list<std::string> names) const;
  // Waits for an event logged after the first `skip` ones that satisfies
  // `pred`; returns it, or null on timeout or end of the client.
  nlohmann::json wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5), size_t skip = 0);
  void clear();

  // Ends the client (SIGTERM, then SIGKILL).
  void stop();

 private:
  void reader();

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  unsigned long window_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  size_t cleared_ = 0;
  bool ended_ = false;
  int pings_ = 0;
};

}  // namespace testkit
