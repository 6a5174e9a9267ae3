// The shortcut service over the X11 host on the test display, with XTest
// as the user and an x-target window holding the focus; and the command host
// (the program's start-up over the product's neighbours) on a private
// display, driven with xdotool, its hotkey events read by a page listener.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "kit/desktop/page_host.hpp"
#include "kit/desktop/private_display.hpp"
#include "kit/process.hpp"
#include "kit/pulse.hpp"
#include "service_kit.hpp"
#include "x_target/x_target.hpp"

// Xlib's macros clash with other headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x_target/grab_probe.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using namespace vocarin::shortcuts::testing;
using json = nlohmann::json;
using namespace std::chrono_literals;

ServiceOptions on_x11() {
  ServiceOptions o;
  o.host_factory = tolvo_keys::default_host_factory();
  o.change = [](settings::Settings& s) { s.shortcut_activation = settings::ShortcutActivation::push_to_talk; };
  return o;
}

class ShortcutX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    target_ = std::make_unique<testkit::XTarget>(std::vector<std::string>{"--title", "Editor"});
    ASSERT_TRUE(target_->ready());
  }
  void TearDown() override {
    target_.reset();
    if (dpy_) XCloseDisplay(dpy_);
  }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), press, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  // Whether the focused window has seen a press of F9 since the last clear.
  bool target_saw_f9() {
    EXPECT_TRUE(target_->sync());
    for (const auto& e : target_->events({"key_press", "key_release"}))
      if (e["keysym_name"] == "F9") return true;
    return false;
  }
  // The listener hands its grabs to the server on its own thread.
  static void let_grabs_settle() { std::this_thread::sleep_for(500ms); }

  Display* dpy_ = nullptr;
  std::unique_ptr<testkit::XTarget> target_;
};

TEST_F(ShortcutX11, F9StartsAndStopsAndNeverReachesTheFocusedWindow) {
  ServiceApp s(on_x11());
  ASSERT_EQ(s.service->shortcut_status(), std::nullopt);
  let_grabs_settle();
  target_->clear();
  key(XK_F9, true);
  ASSERT_TRUE(s.wait_commands(1));
  key(XK_F9, false);
  ASSERT_TRUE(s.wait_commands(2));
  EXPECT_EQ(s.commands(), (std::vector<std::string>{kStart, kStop}));
  EXPECT_FALSE(target_saw_f9());
  // An unbound key still reaches the window.
  tap(XK_F7);
  EXPECT_FALSE(target_->wait_for([](const json& e) { return e["keysym_name"] == "F7"; }).is_null());
}

TEST_F(ShortcutX11, ACaptureReportsKeysAndF9StartsNothing) {
  ServiceApp s(on_x11());
  let_grabs_settle();
  ASSERT_TRUE(s.service->start_shortcut_capture(s.kit.app()));
  key(XK_Control_L, true);
  tap(XK_k);
  key(XK_Control_L, false);
  tap(XK_F9);
  const std::string combo = R"({"modifiers":[],"key":"k","is_key_down":true,"hotkey_string":"ctrl_left+k"})";
  const std::string f9 = R"({"modifiers":[],"key":"f9","is_key_down":true,"hotkey_string":"f9"})";
  auto captured = [&] {
    std::vector<std::string> out;
    for (auto& e : s.kit.log.with_prefix("shortcut-capture-event ")) out.push_back(e.substr(23));
    return out;
  };
  auto has = [&](const std::string& payload) {
    const auto all = captured();
    return std::find(all.begin(), all.end(), payload) != all.end();
  };
  ASSERT_TRUE(eventually([&] { return has(combo) && has(f9); }, 5s)) << ::testing::PrintToString(captured());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(s.commands().empty());
  ASSERT_TRUE(s.service->stop_shortcut_capture(s.kit.app()));
}

// A probe connection tries to grab F9 (as another client would) over and
// over while the service runs: every try must be refused, since the
// service's grab never lapses.
class GrabProbe {
 public:
  GrabProbe() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ == nullptr) return;
    code_ = XKeysymToKeycode(dpy_, XK_F9);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ++tries_;
        if (!testkit::grab_refused(dpy_, code_, 0)) ++granted_;
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  ~GrabProbe() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }
  int tries() const { return tries_.load(); }
  int granted() const { return granted_.load(); }

 private:
  Display* dpy_;
  unsigned code_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tries_{0}, granted_{0};
  std::thread thread_;
};

TEST_F(ShortcutX11, AfterAWatchdogRebuildF9IsSwallowedAgain) {
  ServiceApp s(on_x11());
  ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
  const unsigned f9 = XKeysymToKeycode(dpy_, XK_F9), escape = XKeysymToKeycode(dpy_, XK_Escape);
  ASSERT_TRUE(eventually([&] { return testkit::grab_refused(dpy_, f9, 0); }, 5s));
  GrabProbe probe;
  ASSERT_TRUE(probe.ok());
  // A tap of F9 reaches the service as a start and a stop, and F7 after it
  // (bound to nothing) reaches the window: an F9 the window was going to
  // get came before it.
  auto tap_f9 = [&](std::size_t commands) {
    target_->clear();
    tap(XK_F9);
    EXPECT_TRUE(s.wait_commands(commands));
    tap(XK_F7);
    EXPECT_FALSE(target_->wait_for([](const json& e) {
                   return e["event"] == "key_release" && e["keysym_name"] == "F7";
                 }).is_null());
    EXPECT_FALSE(target_saw_f9());
    // The stop ends the dictation and its cancel key: idle again.
    EXPECT_TRUE(eventually([&] {
      const ShortcutState st = s.state();
      return !st.activation.recording && !st.cancel.registered;
    }));
  };

  for (int rebuild = 1; rebuild <= 10; ++rebuild) {
    SCOPED_TRACE(rebuild);
    const void* old_listener = s.listener_identity();
    s.sleeper.advance(rebuild == 1 ? kWatchdogFirst : kWatchdogPeriod);
    ASSERT_TRUE(eventually([&] { return s.sleeper.requested().size() == std::size_t(rebuild) + 1; }));
    ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
    ASSERT_NE(s.listener_identity(), old_listener);
    tap_f9(2 * std::size_t(rebuild));
  }
  EXPECT_EQ(s.commands().size(), 20u);

  // Arming and disarming the cancel key changes the grabs of Escape only.
  for (int round = 1; round <= 50; ++round) {
    SCOPED_TRACE(round);
    s.arm_cancel();
    ASSERT_TRUE(eventually([&] { return testkit::grab_refused(dpy_, escape, 0); }, 5s));
    {
      std::lock_guard lock(s.record().state_mutex);
      s.record().state.activation.recording = false;
      unregister_cancel_hotkey(s.record(), s.record().state);
    }
    ASSERT_TRUE(eventually([&] { return !testkit::grab_refused(dpy_, escape, 0); }, 5s));
  }
  EXPECT_GT(probe.tries(), 0);
  EXPECT_EQ(probe.granted(), 0) << "F9 was free " << probe.granted() << " times in " << probe.tries() << " tries";
}

// The watchdog's rebuild with a healthy old listener, at the lowest layer
// where the successor could fail: its hook install on the host the old
// listener handed over. Such a host keeps its event selection, so that
// install asks the X server nothing; the server cannot refuse it, and only
// a display already lost fails it, which no healthy old listener has. A
// successor that starts and then fails its install therefore cannot follow
// a healthy listener. Shown with the server grabbed by another client: the
// successor's installs return while the grab holds, where an install that
// selects anew (a re-arm beside a live hook) waits for its end. On a
// display of its own, as the grab would stall every client of the shared
// one.
TEST(ShortcutX11Handover, ASuccessorsHookInstallOnAHandedOverHostAsksTheServerNothing) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test display";
  testkit::PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  Display* probe = XOpenDisplay(display.name().c_str());
  ASSERT_NE(probe, nullptr);
  const std::string shared_display = std::getenv("DISPLAY");
  setenv("DISPLAY", display.name().c_str(), 1);
  auto made = tolvo_keys::default_host_factory()();
  setenv("DISPLAY", shared_display.c_str(), 1);
  ASSERT_TRUE(made) << made.error();
  platform::input::HookHost& host = **made;
  const auto keyboard = [](const platform::input::KeyboardRecord&) { return false; };
  const auto mouse = [](const platform::input::MouseRecord&) { return false; };
  auto old_keyboard = host.install_keyboard_hook(keyboard);
  auto old_mouse = host.install_mouse_hook(mouse);
  ASSERT_TRUE(old_keyboard && old_mouse);
  // What a stopping listener does before it hands the host over.
  host.remove_hook(*old_keyboard);
  host.remove_hook(*old_mouse);

  XGrabServer(probe);
  XSync(probe, False);
  auto successor = std::async(std::launch::async, [&] {
    auto k = host.install_keyboard_hook(keyboard);
    auto m = host.install_mouse_hook(mouse);
    return k.has_value() && m.has_value();
  });
  const bool under_the_grab = successor.wait_for(10s) == std::future_status::ready;
  std::future<bool> rearm;
  bool rearm_waited = false;
  if (under_the_grab) {
    rearm = std::async(std::launch::async, [&] { return host.install_keyboard_hook(keyboard).has_value(); });
    rearm_waited = rearm.wait_for(300ms) == std::future_status::timeout;
  }
  XUngrabServer(probe);
  XSync(probe, False);
  EXPECT_TRUE(under_the_grab) << "the successor's install waited for the X server";
  EXPECT_TRUE(successor.get());
  if (rearm.valid()) {
    EXPECT_TRUE(rearm_waited) << "a fresh selection did not wait for the grab: the check proves nothing";
    EXPECT_TRUE(rearm.get());
  }
  made->reset();
  XCloseDisplay(probe);
}

// The command host over the product's neighbours, on a display of its own.
TEST(ShortcutX11CommandHost, F9FromXdotoolReachesAPageListener) {
  // A microphone, so that the first F9's recording starts and the second
  // stops it.
  if (auto reason = testkit::pulse_unavailable_reason(); !reason.empty()) GTEST_SKIP() << reason;
  testkit::VirtualSource microphone("vocarin_shortcut_mic");
  ASSERT_TRUE(microphone.ok());
  ASSERT_EQ(testkit::run_command({"pactl", "set-default-source", microphone.name()}), 0);
  testkit::PrivateDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  testkit::PageHost host(display);
  ASSERT_TRUE(host.ready()) << host.error_output();
  EXPECT_EQ(host.call("get_shortcut_status"), json::parse("[true,null]")) << host.error_output();

  const json listening = host.eval(
      "const ipc = window.__VOCARIN_IPC__;"
      "window.__commands = [];"
      "const handler = ipc.registerCallback((frame) => window.__commands.push(frame.payload), false);"
      "await ipc.invoke('event:listen', {event: 'recording-command-event', target: {kind: 'Any'}, handler});"
      "window.__results = [];"
      "const results = ipc.registerCallback((frame) => window.__results.push(frame.payload), false);"
      "await ipc.invoke('event:listen', {event: 'recording-result-event', target: {kind: 'Any'}, handler: results});"
      "return true;");
  ASSERT_EQ(listening, true) << listening;
  auto wait_commands = [&](std::size_t n) {
    return host.eval("for (let i = 0; i < 250 && window.__commands.length < " + std::to_string(n) +
                     "; ++i) await new Promise(r => setTimeout(r, 20));"
                     "return window.__commands;");
  };
  // The grabs are in place once the listener's thread has handed them over.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(display.run({"xdotool", "key", "F9"}), 0);
  EXPECT_EQ(wait_commands(1), json::parse(R"([{"command":"start"}])")) << host.error_output();
  std::this_thread::sleep_for(400ms);
  ASSERT_EQ(display.run({"xdotool", "key", "F9"}), 0);
  EXPECT_EQ(wait_commands(2), json::parse(R"([{"command":"start"},{"command":"stop"}])"))
      << host.eval("return window.__results;") << host.error_output();
}

}  // namespace
