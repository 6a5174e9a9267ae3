// The listener over the X11 host on the test display, acting as the user
// through XTest on a connection of the test's own; the keymap cases on a
// display of their own, so the shared display keeps its map.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <algorithm>
#include <vector>

#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"
#include "platform/input/x11/x11_host.hpp"
#include "kit/desktop/private_display.hpp"
#include "platform/windows/session/fake/fake_session.hpp"
#include "tolvo_keys/listener.hpp"
#include "tolvo_keys/manager.hpp"
#include "x_target/x_target.hpp"

// Xlib's macros (None, Bool, Status) clash with other headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "x_target/grab_probe.hpp"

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
  // The display is shared with later tests: its repeat mode is put back
  // however this one ends.
  XKeyboardState before{};
  XGetKeyboardControl(dpy_, &before);
  struct Restore {
    Display* dpy;
    int mode;
    ~Restore() {
      XKeyboardControl back{};
      back.auto_repeat_mode = mode;
      XChangeKeyboardControl(dpy, KBAutoRepeatMode, &back);
      XSync(dpy, False);
    }
  } restore{dpy_, before.global_auto_repeat};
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

// A key another client grabbed first is still observed, and swallowed once
// that client lets it go.
TEST_F(X11Listener, AKeyGrabbedByAnotherClientIsTakenOnceItIsFree) {
  listener_.reset();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const unsigned f9 = code(XK_F9);
  xcb_connection_t* c = XGetXCBConnection(other);
  const auto root = static_cast<xcb_window_t>(DefaultRootWindow(other));
  ASSERT_EQ(xcb_request_check(c, xcb_grab_key_checked(c, 0, root, 0, static_cast<xcb_keycode_t>(f9),
                                                      XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)),
            nullptr);
  testkit::XTarget target({"--title", "grabbed elsewhere"});
  ASSERT_TRUE(target.ready());
  auto blocking = std::make_shared<BlockingSet>();
  blocking->insert(*parse_hotkey("F9"));
  auto made = spawn_key_listener(blocking);
  ASSERT_TRUE(made.has_value()) << hotkey_error_text(made.error());
  listener_.emplace(std::move(*made));

  // Whether the other client got an F9 press by now.
  auto other_got_f9 = [&] {
    XSync(other, False);
    bool got = false;
    XEvent e;
    while (XCheckTypedEvent(other, KeyPress, &e)) got = got || e.xkey.keycode == f9;
    return got;
  };
  // Taps F9, then F8 (bound to nothing), and waits until the window has F8:
  // an F9 the window was going to get came before it.
  auto tap_f9 = [&] {
    target.clear();
    tap(XK_F9);
    tap(XK_F8);
    EXPECT_FALSE(target.wait_for([](const nlohmann::json& e) {
                   return e["event"] == "key_release" && e["keysym_name"] == "F8";
                 }).is_null());
    for (const auto& e : target.events({"key_press", "key_release"}))
      if (e["keysym_name"] == "F9") return true;
    return false;
  };
  const std::vector<KeyEvent> reported{ev(Key::F9, 0, true), ev(Key::F9, 0, false), ev(Key::F8, 0, true),
                                       ev(Key::F8, 0, false)};

  EXPECT_FALSE(tap_f9());
  EXPECT_EQ(collect(reported.size()), reported);
  EXPECT_TRUE(other_got_f9());

  std::free(xcb_request_check(c, xcb_ungrab_key_checked(c, static_cast<xcb_keycode_t>(f9), root, 0)));
  const auto until = std::chrono::steady_clock::now() + 3s;
  bool ours = false;
  while (!ours && std::chrono::steady_clock::now() < until) {
    ours = testkit::grab_refused(dpy_, f9, 0);
    if (!ours) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ours) << "the listener never took the grab";
  EXPECT_FALSE(tap_f9());
  EXPECT_EQ(collect(reported.size()), reported);
  EXPECT_FALSE(other_got_f9());
  XCloseDisplay(other);
}

// Hotkeys with Alt on a display whose keymap the cases change: right Alt is
// Alt_R on Mod1 as the US map has it, or ISO_Level3_Shift on Mod5 as on
// layouts with AltGr (de, fr, es, pl). Either way the listener reports right
// Alt, so the grabs must freeze exactly what it reports as matching.
class X11Keymap : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok()) << display_.error();
    setenv("DISPLAY", display_.name().c_str(), 1);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    right_alt_ = XKeysymToKeycode(dpy_, XK_Alt_R);
    ASSERT_NE(right_alt_, 0u);
    target_ = std::make_unique<testkit::XTarget>(std::vector<std::string>{"--title", "keymap"});
    ASSERT_TRUE(target_->ready());
  }
  void TearDown() override {
    manager_.reset();
    target_.reset();
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // Right Alt's key becomes ISO_Level3_Shift on the modifier `index`.
  void level3_right_alt(int index) {
    KeySym sym = XK_ISO_Level3_Shift;
    XChangeKeyboardMapping(dpy_, static_cast<int>(right_alt_), 1, &sym, 1);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (map->modifiermap[i] == right_alt_) map->modifiermap[i] = 0;
    map = XInsertModifiermapEntry(map, static_cast<KeyCode>(right_alt_), index);
    ASSERT_EQ(XSetModifierMapping(dpy_, map), MappingSuccess);
    XFreeModifiermap(map);
    XSync(dpy_, False);
  }

  void clear_modifier(int index) {
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    for (int j = 0; j < map->max_keypermod; ++j) map->modifiermap[index * map->max_keypermod + j] = 0;
    ASSERT_EQ(XSetModifierMapping(dpy_, map), MappingSuccess);
    XFreeModifiermap(map);
    XSync(dpy_, False);
  }

  // A manager with `hotkey` and the sentinel F7 registered, once its grab
  // of Z with `mask` is in place.
  void start(const char* hotkey, unsigned mask) {
    auto made = spawn_listener();
    ASSERT_TRUE(made.has_value()) << hotkey_error_text(made.error());
    manager_.emplace(std::move(*made));
    auto id = register_hotkey(*manager_, *parse_hotkey(hotkey));
    auto sentinel = register_hotkey(*manager_, *parse_hotkey("F7"));
    ASSERT_TRUE(id && sentinel);
    id_ = *id;
    sentinel_ = *sentinel;
    ASSERT_TRUE(grabbed(XK_z, mask)) << hotkey;
  }
  bool grabbed(KeySym sym, unsigned mask) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (testkit::grab_refused(dpy_, XKeysymToKeycode(dpy_, sym), mask)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void key(unsigned keycode, bool press) {
    XTestFakeKeyEvent(dpy_, keycode, press, CurrentTime);
    XSync(dpy_, False);
  }
  void tap(KeySym sym) {
    key(XKeysymToKeycode(dpy_, sym), true);
    key(XKeysymToKeycode(dpy_, sym), false);
  }

  struct Outcome {
    bool reported = false;
    bool z_reached_the_window = false;
  };
  // Z with the modifiers held, then F8 for the window and F7 for the
  // manager: whatever Z gave reached both before their sentinels.
  Outcome type_z(const std::vector<unsigned>& held) {
    target_->clear();
    for (unsigned kc : held) key(kc, true);
    tap(XK_z);
    for (auto it = held.rbegin(); it != held.rend(); ++it) key(*it, false);
    tap(XK_F8);
    tap(XK_F7);
    Outcome out;
    EXPECT_FALSE(target_->wait_for([](const nlohmann::json& e) {
                   return e["event"] == "key_release" && e["keysym_name"] == "F8";
                 }).is_null());
    const unsigned z = XKeysymToKeycode(dpy_, XK_z);
    for (const auto& e : target_->events({"key_press", "key_release"}))
      out.z_reached_the_window = out.z_reached_the_window || e["keycode"] == z;
    const auto until = std::chrono::steady_clock::now() + 5s;
    bool sentinel = false;
    while (!sentinel && std::chrono::steady_clock::now() < until) {
      if (auto e = poll_hotkey_event(*manager_)) {
        out.reported = out.reported || (e->id == id_ && e->state == HotkeyState::Pressed);
        sentinel = e->id == sentinel_ && e->state == HotkeyState::Released;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_TRUE(sentinel) << "the manager never reported F7";
    return out;
  }

  testkit::PrivateDisplay display_;
  Display* dpy_ = nullptr;
  unsigned right_alt_ = 0;
  std::unique_ptr<testkit::XTarget> target_;
  std::optional<HotkeyManager> manager_;
  HotkeyId id_, sentinel_;
};

TEST_F(X11Keymap, WhatIsReportedIsWhatIsSwallowed) {
  struct Row {
    bool altgr_map;
    const char* hotkey;
    bool right;  // which Alt is held
    bool reported;
  };
  const Row rows[] = {
      {false, "alt+z", false, true},       {false, "alt+z", true, true},       {false, "ctrl+alt+z", false, true},
      {false, "ctrl+alt+z", true, true},   {false, "alt_left+z", true, false}, {true, "alt+z", false, true},
      {true, "alt+z", true, true},         {true, "ctrl+alt+z", false, true},  {true, "ctrl+alt+z", true, true},
      {true, "alt_left+z", true, false},
  };
  const unsigned left_alt = XKeysymToKeycode(dpy_, XK_Alt_L), ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
  bool altgr = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.altgr_map ? "AltGr map, " : "US map, ") + row.hotkey +
                 (row.right ? " with right Alt" : " with left Alt"));
    if (row.altgr_map && !altgr) {
      level3_right_alt(Mod5MapIndex);
      altgr = true;
    }
    const bool with_ctrl = std::string_view(row.hotkey).starts_with("ctrl");
    start(row.hotkey, (with_ctrl ? ControlMask : 0) | Mod1Mask);
    if (HasFatalFailure()) return;
    std::vector<unsigned> held;
    if (with_ctrl) held.push_back(ctrl);
    held.push_back(row.right ? right_alt_ : left_alt);
    const Outcome out = type_z(held);
    EXPECT_EQ(out.reported, row.reported);
    EXPECT_EQ(out.z_reached_the_window, !row.reported);
    manager_.reset();
  }
}

TEST_F(X11Keymap, AKeymapChangedWhileListeningMovesTheGrabs) {
  // A map in which nothing sets Mod5 yet (the level-three key is gone).
  clear_modifier(Mod5MapIndex);
  start("alt+z", Mod1Mask);
  EXPECT_FALSE(testkit::grab_refused(dpy_, XKeysymToKeycode(dpy_, XK_z), Mod5Mask));
  level3_right_alt(Mod5MapIndex);
  ASSERT_TRUE(grabbed(XK_z, Mod5Mask));
  const Outcome out = type_z({right_alt_});
  EXPECT_TRUE(out.reported);
  EXPECT_FALSE(out.z_reached_the_window);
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
