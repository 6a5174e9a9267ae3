// The listener over the X11 host on the test display, acting as the user
// through XTest on a connection of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <algorithm>
#include <vector>

#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"
#include "platform/input/x11/x11_host.hpp"
#include "platform/windows/session/fake/fake_session.hpp"
#include "tolvo_keys/listener.hpp"
#include "x_target/x_target.hpp"

// Xlib's macros (None, Bool, Status) clash with other headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tolvo_keys {
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << describe(e); }
}  // namespace tolvo_keys

namespace {

using namespace tolvo_keys;
using namespace std::chrono_literals;

class X11Listener : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test display";
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    auto made = spawn_key_listener();
    ASSERT_TRUE(made.has_value()) << hotkey_error_text(made.error());
    listener_.emplace(std::move(*made));
  }
  void TearDown() override {
    listener_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  unsigned code(KeySym sym) { return XKeysymToKeycode(dpy_, sym); }
  void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy_, code(sym), press, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }
  void button(unsigned b) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    XSync(dpy_, False);
  }
  // Events until `count` arrived or a quiet second passed.
  std::vector<KeyEvent> collect(std::size_t count) {
    std::vector<KeyEvent> out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (auto e = poll_capture_event(*listener_))
        out.push_back(*e);
      else
        std::this_thread::sleep_for(1ms);
    }
    // Anything more within a short while would be a double.
    std::this_thread::sleep_for(100ms);
    while (auto e = poll_capture_event(*listener_)) out.push_back(*e);
    return out;
  }

  Display* dpy_ = nullptr;
  std::optional<KeyListener> listener_;
};

KeyEvent mod(std::uint32_t flag, std::uint32_t held, bool down) {
  return {Modifiers{flag}, Modifiers{held}, down, std::nullopt};
}
KeyEvent ev(Key k, std::uint32_t held, bool down) { return {std::nullopt, Modifiers{held}, down, k}; }

TEST_F(X11Listener, XTestInputGivesEachEventOnce) {
  tap(XK_F9);
  key(XK_Control_L, true);
  key(XK_Control_L, false);
  key(XK_Control_R, true);
  key(XK_Control_R, false);
  tap(XK_KP_Enter);
  tap(XK_Return);
  button(2);
  key(XK_Control_L, true);
  button(1);
  key(XK_Control_L, false);
  const std::vector<KeyEvent> expected{
      ev(Key::F9, 0, true),          ev(Key::F9, 0, false),          mod(4, 4, true),
      mod(4, 0, false),              mod(128, 128, true),            mod(128, 0, false),
      ev(Key::KeypadEnter, 0, true), ev(Key::KeypadEnter, 0, false), ev(Key::Return, 0, true),
      ev(Key::Return, 0, false),     ev(Key::MouseMiddle, 0, true),  ev(Key::MouseMiddle, 0, false),
      mod(4, 4, true),               ev(Key::MouseLeft, 4, true),    ev(Key::MouseLeft, 4, false),
      mod(4, 0, false)};
  EXPECT_EQ(collect(expected.size()), expected);
}

TEST_F(X11Listener, ShiftHeldBeforeTheStartShowsThroughTheResync) {
  listener_.reset();
  key(XK_Shift_L, true);
  auto made = spawn_key_listener();
  ASSERT_TRUE(made.has_value());
  listener_.emplace(std::move(*made));
  tap(XK_A);
  key(XK_Shift_L, false);
  const std::vector<KeyEvent> expected{ev(Key::A, 2, true), ev(Key::A, 2, false), mod(2, 0, false)};
  EXPECT_EQ(collect(expected.size()), expected);
}

TEST_F(X11Listener, LedgerEntryMakesOwnInputInvisible) {
  platform::input::ledger::clear();
  platform::input::ledger::note(code(XK_F7), true);
  platform::input::ledger::note(code(XK_F7), false);
  tap(XK_F7);
  tap(XK_F8);
  const std::vector<KeyEvent> expected{ev(Key::F8, 0, true), ev(Key::F8, 0, false)};
  EXPECT_EQ(collect(expected.size()), expected);
  EXPECT_EQ(platform::input::ledger::size(), 0u);
}

TEST_F(X11Listener, BurstArrivesCompleteAndInOrder) {
  const KeySym syms[] = {XK_A, XK_B, XK_C, XK_D, XK_E};
  std::vector<KeyEvent> expected;
  for (int i = 0; i < 500; ++i) {
    const KeySym s = syms[i % 5];
    XTestFakeKeyEvent(dpy_, code(s), True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code(s), False, CurrentTime);
    const Key k = static_cast<Key>(static_cast<int>(Key::A) + i % 5);
    expected.push_back(ev(k, 0, true));
    expected.push_back(ev(k, 0, false));
  }
  XSync(dpy_, False);
  EXPECT_EQ(collect(expected.size()), expected);
}

// What reaches a focused window while keys are in the blocking set.
TEST_F(X11Listener, BlockedKeysNeverReachTheFocusedWindow) {
  listener_.reset();
  auto blocking = std::make_shared<BlockingSet>();
  blocking->insert(*parse_hotkey("F9"));
  blocking->insert(*parse_hotkey("ctrl_left+k"));
  auto made = spawn_key_listener(blocking);
  ASSERT_TRUE(made.has_value());
  listener_.emplace(std::move(*made));
  testkit::XTarget target({"--title", "blocked keys"});
  ASSERT_TRUE(target.ready());

  // Each input waits until the listener has seen it, as a person's keys
  // come one at a time: the order in which the server replays a frozen key
  // against keys sent within the same millisecond is not this test's
  // concern.
  std::vector<KeyEvent> events;
  auto step = [&](KeySym sym, bool press) {
    key(sym, press);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::size_t before = events.size();
    while (events.size() == before && std::chrono::steady_clock::now() < deadline) {
      if (auto e = poll_capture_event(*listener_))
        events.push_back(*e);
      else
        std::this_thread::sleep_for(1ms);
    }
  };
  auto step_tap = [&](KeySym sym) {
    step(sym, true);
    step(sym, false);
  };
  step_tap(XK_F9);
  step(XK_Shift_L, true);
  step_tap(XK_F9);
  step(XK_Shift_L, false);
  step(XK_Control_R, true);
  step_tap(XK_k);
  step(XK_Control_R, false);
  step(XK_Control_L, true);
  step_tap(XK_k);
  step(XK_Control_L, false);
  step_tap(XK_F8);
  ASSERT_FALSE(target.wait_for([](const nlohmann::json& e) {
                       return e["event"] == "key_release" && e["keysym_name"] == "F8";
                     }).is_null());
  std::vector<std::string> seen;
  for (const auto& e : target.events({"key_press", "key_release"}))
    seen.push_back(std::string(e["event"] == "key_press" ? "+" : "-") + e["base_keysym_name"].get<std::string>());
  const std::vector<std::string> expected{"+Shift_L",   "+F9", "-F9", "-Shift_L", "+Control_R", "+k", "-k",
                                          "-Control_R", "+Control_L", "-Control_L", "+F8", "-F8"};
  EXPECT_EQ(seen, expected);
  // The listener saw all of it, swallowed or not.
  EXPECT_EQ(events.size(), 16u) << testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), ev(Key::K, 4, true)), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), ev(Key::F9, 0, true)), 1);
}

// A blocked key held past the server's repeat delay stays down until it is
// let go: a repeated press is no release.
TEST_F(X11Listener, AHeldBlockedKeyStaysDownThroughItsRepeats) {
  listener_.reset();
  auto blocking = std::make_shared<BlockingSet>();
  blocking->insert(*parse_hotkey("F9"));
  auto made = spawn_key_listener(blocking);
  ASSERT_TRUE(made.has_value());
  listener_.emplace(std::move(*made));
  XKeyboardControl control{};
  control.auto_repeat_mode = AutoRepeatModeOn;
  XChangeKeyboardControl(dpy_, KBAutoRepeatMode, &control);
  key(XK_F9, true);
  std::this_thread::sleep_for(1500ms);  // the default delay is 660 ms
  std::vector<KeyEvent> held;
  while (auto e = poll_capture_event(*listener_)) held.push_back(*e);
  key(XK_F9, false);
  const std::vector<KeyEvent> after = collect(1);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front(), ev(Key::F9, 0, true));
  EXPECT_EQ(std::count(held.begin(), held.end(), ev(Key::F9, 0, false)), 0) << testing::PrintToString(held);
  EXPECT_EQ(after, std::vector<KeyEvent>{ev(Key::F9, 0, false)});
}

TEST(X11ListenerSessions, UnlockRearmsTheHooks) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs the test display";
  platform::windows::session::FakeSessions sessions;
  auto made = spawn_key_listener(nullptr, platform::input::x11::host_factory(sessions.factory()));
  ASSERT_TRUE(made.has_value()) << hotkey_error_text(made.error());
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto tap_and_wait = [&](KeySym sym, Key expected) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, CurrentTime);
    XSync(dpy, False);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto e = poll_capture_event(*made); e && e->key == expected && !e->is_key_down) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };
  testing::internal::CaptureStderr();
  sessions.post(platform::input::WM_WTSSESSION_CHANGE, platform::input::WTS_SESSION_UNLOCK);
  // The pass that reads this key has dispatched the notification before
  // it, and the stop below joins after that pass re-armed.
  const bool seen_before = tap_and_wait(XK_F6, Key::F6);
  const bool seen_after = tap_and_wait(XK_F7, Key::F7);
  EXPECT_TRUE(sessions.watching());
  stop_key_listener(*made);
  const std::string err = testing::internal::GetCapturedStderr();
  XCloseDisplay(dpy);
  EXPECT_TRUE(seen_before);
  EXPECT_TRUE(seen_after);
  EXPECT_EQ(err, "tolvo-keys: re-armed hooks after session/power change\n");
  EXPECT_FALSE(sessions.watching());
}

TEST(X11ListenerStart, NoDisplayIsTheStartError) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved != nullptr ? saved : "";
  setenv("DISPLAY", ":9876", 1);
  testing::internal::CaptureStderr();
  auto made = spawn_key_listener();
  const std::string err = testing::internal::GetCapturedStderr();
  if (!keep.empty()) setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(hotkey_error_text(made.error()), "Platform error: cannot open the X display");
  EXPECT_EQ(err, "Failed to install keyboard hook: cannot open the X display\n");
}

}  // namespace
