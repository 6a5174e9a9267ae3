// The listener over the fake hook host: tables of inputs with the events,
// swallow decisions and menu masks they must give, and the lifecycle.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/input/fake/fake_host.hpp"
#include "platform/input/vk.hpp"
#include "tolvo_keys/listener.hpp"

namespace tolvo_keys {
// GoogleTest finds this by argument-dependent lookup, so it has to be in the namespace of
// KeyEvent. Failures then print the described event instead of raw bytes.
void PrintTo(const KeyEvent& e, std::ostream* os) { *os << describe(e); }
}  // namespace tolvo_keys

namespace {

using namespace tolvo_keys;
using namespace platform::input;

// Windows sends the SYS variants for keys typed while Alt is down.
constexpr std::uint32_t DOWN = WM_KEYDOWN, UP = WM_KEYUP, SDOWN = WM_SYSKEYDOWN, SUP = WM_SYSKEYUP;

// A modifier change has no key. `held` is the state after the change: left Shift going down is
// mod(2, 2, true), and going up is mod(2, 0, false).
KeyEvent mod(std::uint32_t flag, std::uint32_t held, bool down) {
  return {Modifiers{flag}, Modifiers{held}, down, std::nullopt};
}
KeyEvent key(Key k, std::uint32_t held, bool down) { return {std::nullopt, Modifiers{held}, down, k}; }

// Whether the listener's thread ends (its channel closes) within 5 s.
bool eventually_closed(KeyListener& listener) {
  // Events still queued are taken and dropped on the way, one a turn.
  for (int i = 0; i < 500; ++i) {
    auto e = poll_capture_event(listener);
    if (!e && e.error() == platform::channel::RecvError::Closed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs a real listener over fake input. The test and the fake host share `input`, so a test can
// type keys and then read the swallow decisions, hooks and grabs.
struct Fixture {
  explicit Fixture(std::vector<const char*> hotkeys = {}) {
    blocking = std::make_shared<BlockingSet>();
    // Dereferenced unchecked, so the texts given must be valid hotkeys.
    for (auto h : hotkeys) blocking->insert(*parse_hotkey(h));
    auto made = spawn_key_listener(blocking, fake::factory(input));
    EXPECT_TRUE(made.has_value());
    if (made) listener.emplace(std::move(*made));
  }
  // Waits for the typed input to be handled before draining; without the wait, events could be
  // missed. Each call returns only what came since the last, and some tests call it just for the
  // wait.
  std::vector<KeyEvent> events() {
    EXPECT_TRUE(input->wait_idle());
    std::vector<KeyEvent> out;
    while (auto e = poll_capture_event(*listener)) out.push_back(*e);
    return out;
  }
  // Keys change the physical state as real ones would.
  void press(std::uint32_t vk, std::uint32_t scan = 0, std::uint32_t flags = 0, std::uint32_t msg = DOWN) {
    // Set before the key is sent, because the listener compares its modifiers with the physical
    // state and would take a modifier not yet held for one already let go.
    input->set_held(vk, true);
    input->key(msg, vk, scan, flags);
  }
  void release(std::uint32_t vk, std::uint32_t scan = 0, std::uint32_t flags = 0, std::uint32_t msg = UP) {
    input->set_held(vk, false);
    input->key(msg, vk, scan, flags);
  }

  std::shared_ptr<fake::FakeInput> input = std::make_shared<fake::FakeInput>();
  std::shared_ptr<BlockingSet> blocking;
  // Stays empty if the start failed.
  std::optional<KeyListener> listener;
};

// Plain F9 is swallowed both ways. With Shift held it is a different combination and passes
// through, but the events are reported in both cases.
TEST(KeyListener, RegisteredKeyIsSwallowedOnPressAndRelease) {
  Fixture f({"F9"});
  // The function keys have consecutive codes, so F1 + 8 is F9.
  f.press(VK_F1 + 8);
  f.release(VK_F1 + 8);
  f.press(VK_LSHIFT);
  f.press(VK_F1 + 8);
  f.release(VK_F1 + 8);
  f.release(VK_LSHIFT);
  const std::vector<KeyEvent> expected{
      key(Key::F9, 0, true), key(Key::F9, 0, false),
      mod(2, 2, true),       key(Key::F9, 2, true), key(Key::F9, 2, false), mod(2, 0, false)};
  EXPECT_EQ(f.events(), expected);
  // One decision for each input, in order: two for plain F9, then four with Shift.
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{true, true, false, false, false, false}));
  EXPECT_EQ(f.input->menu_masks(), 0u);
}

// Windows opens a window's menu when Alt goes down and up with no other key between, which is how
// it looks once Z is swallowed. The mask is a dummy key that prevents this; one is enough for a
// hold, however many keys are swallowed in it.
TEST(KeyListener, MenuMaskOncePerHoldOfAlt) {
  Fixture f({"alt+z"});
  f.press(VK_LMENU, 0x38, 0, SDOWN);
  f.press(VK_Z, 0x2C, 0, SDOWN);
  f.release(VK_Z, 0x2C, 0, SUP);
  f.press(VK_Z, 0x2C, 0, SDOWN);
  f.release(VK_Z, 0x2C, 0, SUP);
  f.release(VK_LMENU, 0x38, 0, SUP);
  // All six inputs are reported, including the four swallowed ones.
  EXPECT_EQ(f.events().size(), 6u);
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, true, true, true, true, false}));
  EXPECT_EQ(f.input->menu_masks(), 1u);
  // A new hold sends it again.
  f.press(VK_LMENU, 0x38, 0, SDOWN);
  f.press(VK_Z, 0x2C, 0, SDOWN);
  f.events();
  EXPECT_EQ(f.input->menu_masks(), 2u);
}

// On layouts with AltGr, Windows sends an artificial left Ctrl, with scan code 0x21D, ahead of the
// right Alt. Counting it would turn AltGr+Q into ctrl+alt+q and swallow a character the user meant
// to type.
TEST(KeyListener, AltGrCtrlIsIgnored) {
  Fixture f({"ctrl+alt+q"});
  f.input->set_held(VK_LCONTROL, true);  // Windows holds the artificial Ctrl too
  f.input->key(DOWN, VK_LCONTROL, 0x21D);
  f.press(VK_RMENU, 0x38, LLKHF_EXTENDED);
  f.press(VK_A + 16, 0x10);  // Q
  // Only right Alt, 256, is held at Q, although the physical state says left Ctrl is down too:
  // resynchronising must leave the artificial Ctrl out as well.
  const std::vector<KeyEvent> expected{mod(256, 256, true), key(Key::Q, 256, true)};
  EXPECT_EQ(f.events(), expected);
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, false, false}));
}

// A left click is reported only while a modifier is held, so the first two inputs give nothing,
// whereas the middle and side buttons are reported on their own. Movement gives no event.
TEST(KeyListener, MouseButtons) {
  Fixture f({"mouse4"});
  f.input->mouse(WM_LBUTTONDOWN);
  f.input->mouse(WM_LBUTTONUP);
  f.input->mouse(WM_MOUSEMOVE);
  f.press(VK_LCONTROL, 0x1D);
  f.input->mouse(WM_LBUTTONDOWN);
  f.input->mouse(WM_LBUTTONUP);
  f.release(VK_LCONTROL, 0x1D);
  f.input->mouse(WM_MBUTTONDOWN);
  // The upper half of the value tells which side button it is. "mouse4" is MouseX1, so this press
  // and its release are swallowed; the 3 further down names no known button and is ignored.
  f.input->mouse(WM_XBUTTONDOWN, XBUTTON1 << 16);
  f.input->mouse(WM_XBUTTONUP, XBUTTON1 << 16);
  f.input->mouse(WM_XBUTTONDOWN, 3 << 16);
  const std::vector<KeyEvent> expected{
      mod(4, 4, true),  key(Key::MouseLeft, 4, true),   key(Key::MouseLeft, 4, false), mod(4, 0, false),
      key(Key::MouseMiddle, 0, true), key(Key::MouseX1, 0, true), key(Key::MouseX1, 0, false)};
  EXPECT_EQ(f.events(), expected);
  EXPECT_EQ(f.input->decisions(),
            (std::vector<bool>{false, false, false, false, false, false, false, false, true, true, false}));
}

// Five inputs give five events, but not one for one: the lost Ctrl release is made up before the
// first A, and the repeated Shift is dropped. A repeated ordinary key is reported again.
TEST(KeyListener, MissedReleaseAndRepeats) {
  Fixture f;
  f.press(VK_LCONTROL, 0x1D);
  f.input->set_held(VK_LCONTROL, false);  // its release never reached us
  f.press(VK_A, 0x1E);
  f.press(VK_A, 0x1E);  // auto-repeat
  f.press(VK_LSHIFT, 0x2A);
  f.press(VK_LSHIFT, 0x2A);  // auto-repeat of a modifier
  const std::vector<KeyEvent> expected{mod(4, 4, true), mod(4, 0, false), key(Key::A, 0, true),
                                       key(Key::A, 0, true), mod(2, 2, true)};
  EXPECT_EQ(f.events(), expected);
}

// The scan code gives the position of a key whatever the layout calls it, so it is tried first. It
// is not used when unknown or marked extended. The extended flag also tells the keypad's Enter
// from Return.
TEST(KeyListener, PunctuationByScanCodeFirst) {
  Fixture f;
  f.input->key(DOWN, VK_OEM_7, 0x29);        // the layout calls it quote; the position is grave
  f.input->key(DOWN, VK_OEM_5, 0x70);        // unknown scan: by VK
  f.input->key(DOWN, VK_OEM_2, 0x35, LLKHF_EXTENDED);  // extended: by VK
  f.input->key(DOWN, VK_RETURN, 0x1C, LLKHF_EXTENDED);
  f.input->key(DOWN, VK_RETURN, 0x1C);
  f.input->key(DOWN, 0xFF, 0x70);  // no key
  // Six inputs, five events: the last matches by neither scan code nor virtual key.
  const std::vector<KeyEvent> expected{key(Key::Grave, 0, true), key(Key::Backslash, 0, true),
                                       key(Key::Slash, 0, true), key(Key::KeypadEnter, 0, true),
                                       key(Key::Return, 0, true)};
  EXPECT_EQ(f.events(), expected);
}

// Input carrying the library's own tag gives no event, is not swallowed and does not count towards
// the modifiers, so the tagged Ctrl+V does not set off "ctrl+v".
TEST(KeyListener, InjectedInput) {
  Fixture f({"ctrl+v"});
  f.input->set_held(VK_LCONTROL, true);
  f.input->key(DOWN, VK_LCONTROL, 0x1D, 0, INJECTED_TAG);
  f.input->key(DOWN, VK_V, 0x2F, 0, INJECTED_TAG);
  f.input->key(DOWN, 0xE8, 0, 0, INJECTED_TAG);
  // Someone else's 0xE8: resynchronised (Ctrl is held now) and ignored.
  f.input->key(DOWN, 0xE8, 0, 0, 0);
  // Empty also because picking up the held Ctrl while resynchronising is not reported as a press.
  const std::vector<KeyEvent> expected{};
  EXPECT_EQ(f.events(), expected);
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, false, false, false}));
  f.input->key(DOWN, VK_V, 0x2F);
  // Ctrl, 4, is held here although no press of it was ever reported: the resynchronising above
  // supplied it.
  EXPECT_EQ(f.events(), (std::vector<KeyEvent>{key(Key::V, 4, true)}));
  EXPECT_EQ(f.input->decisions().back(), true);
}

// While a capture runs the listener swallows nothing and the platform gets
// no grabs; afterwards the registered keys are swallowed again.
TEST(KeyListener, ASuspendedBlockingSetSwallowsNothing) {
  // Ctrl stays down throughout, so after the suspension V alone completes the hotkey.
  Fixture f({"ctrl+v"});
  f.blocking->suspend(true);
  f.press(VK_LCONTROL, 0x1D);
  f.press(VK_V, 0x2F);
  f.events();
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(f.input->candidates().empty());
  f.blocking->suspend(false);
  f.press(VK_V, 0x2F);
  f.events();
  EXPECT_EQ(f.input->decisions().back(), true);
  EXPECT_EQ(f.input->candidates().size(), 1u);
}

TEST(KeyListener, FailedMenuMaskIsReportedAndInputStillSwallowed) {
  // Super needs the mask as Alt does, since letting it go alone opens the Start menu.
  Fixture f({"super+z"});
  f.input->set_menu_mask_result(1);
  // Capturing has to start before the keys, as the message is written on the listener's thread.
  testing::internal::CaptureStderr();
  f.press(VK_LWIN, 0x5B, LLKHF_EXTENDED);
  f.press(VK_Z, 0x2C);
  f.events();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvo-keys: menu mask injection failed\n");
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, true}));
}

// The first modifier passes, since it may yet become part of something else. The second completes
// the combination and is swallowed; the right Shift serves because the hotkey names no side.
TEST(KeyListener, ModifierOnlyHotkeyIsSwallowedAtItsLastModifier) {
  Fixture f({"ctrl+shift"});
  f.press(VK_LCONTROL, 0x1D);
  f.press(VK_RSHIFT, 0x36);
  f.events();
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{false, true}));
  const auto combos = f.input->candidates();
  ASSERT_EQ(combos.size(), 1u);
  // A candidate without a key has -1 here.
  EXPECT_EQ(combos[0].key, -1);
  EXPECT_EQ(combos[0].modifiers, Modifiers::CTRL | Modifiers::SHIFT);
  // A change of the set reaches the host.
  const int before = f.input->candidate_updates();
  f.blocking->insert(*parse_hotkey("f9"));
  // No key is typed after the insert, so an empty request gives the listener something to handle
  // before the wait.
  f.input->request({});
  f.events();
  // Only growth is asked for, not an exact number of updates.
  EXPECT_GT(f.input->candidate_updates(), before);
  EXPECT_EQ(f.input->candidates().size(), 2u);
}

// Either hook can fail, and both must give the same error value with their own message. Whichever
// fails, no hook may stay installed.
TEST(KeyListenerLifecycle, FailedHookInstallIsTheStartError) {
  for (bool keyboard : {true, false}) {
    auto input = std::make_shared<fake::FakeInput>();
    if (keyboard)
      input->fail_keyboard_install("access denied");
    else
      input->fail_mouse_install("access denied");
    testing::internal::CaptureStderr();
    // A listener may be started without a blocking set.
    auto made = spawn_key_listener(nullptr, fake::factory(input));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind, HotkeyError::Kind::Platform);
    EXPECT_EQ(hotkey_error_text(made.error()), "Platform error: access denied");
    EXPECT_EQ(err, keyboard ? "Failed to install keyboard hook: access denied\n"
                            : "Failed to install mouse hook: access denied\n");
    EXPECT_EQ(input->live_hooks(), 0u);
  }
}

// Locking only resynchronises, while resuming and unlocking also install the hooks anew.
TEST(KeyListenerLifecycle, WatcherNotificationsResyncAndRearm) {
  Fixture f;
  ASSERT_TRUE(f.input->wait_idle());
  EXPECT_TRUE(f.input->watcher_created());
  f.press(VK_LCONTROL, 0x1D);
  f.events();
  // Ctrl goes up without an event, as it can on the lock screen; the notification has to bring out
  // the missing release.
  f.input->set_held(VK_LCONTROL, false);
  testing::internal::CaptureStderr();
  f.input->notify(WM_WTSSESSION_CHANGE, WTS_SESSION_LOCK);
  EXPECT_EQ(f.events(), (std::vector<KeyEvent>{mod(4, 0, false)}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(f.input->keyboard_installs(), 1);

  for (auto [message, param] : {std::pair{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                                std::pair{WM_WTSSESSION_CHANGE, WTS_SESSION_UNLOCK}}) {
    const int installs = f.input->keyboard_installs();
    testing::internal::CaptureStderr();
    f.input->notify(message, param);
    f.events();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tolvo-keys: re-armed hooks after session/power change\n");
    EXPECT_EQ(f.input->keyboard_installs(), installs + 1);
    // Two and not four: the old pair is gone once the new one is in.
    EXPECT_EQ(f.input->live_hooks(), 2u);
  }
}

// A re-arm that fails halfway must leave the listener working on its old pair, so F9 is typed
// afterwards to show that it is still swallowed.
TEST(KeyListenerLifecycle, FailedRearmKeepsTheOldHooks) {
  Fixture f({"F9"});
  f.events();
  f.input->fail_mouse_install("gone", 1);
  testing::internal::CaptureStderr();
  f.input->notify(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
  f.events();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tolvo-keys: failed to re-install hooks after session/power change\n");
  EXPECT_EQ(f.input->live_hooks(), 2u);
  f.press(VK_F1 + 8);
  f.events();
  EXPECT_EQ(f.input->decisions().back(), true);
}

// A listener started as the successor of a running one: who holds the host
// and who reports, by what became of the two before F9 was typed.
TEST(KeyListenerSuccession, TheHostPassesOnlyAtTheHandover) {
  enum class Then { successor_dropped, predecessor_stopped, predecessor_lost_its_display };
  struct Case {
    const char* name;
    Then then;
    bool successor_reports;
    // Totals over both listeners, since they share one fake input.
    int hosts_made, keyboard_installs;
  };
  // A successor dropped early makes no host and installs nothing. At a handover it takes over the
  // existing host and installs its own hooks, so one host and two installs. If the predecessor has
  // already ended there is no host to take, and it makes a second.
  const Case cases[] = {
      {"dropped before the handover", Then::successor_dropped, false, 1, 1},
      {"handed over", Then::predecessor_stopped, true, 1, 2},
      {"predecessor already ended", Then::predecessor_lost_its_display, true, 2, 2},
  };
  // Does not wait as Fixture::events does, so the input must be idle before it is called. It takes
  // the listener because the successor is not in the fixture.
  auto drain = [](KeyListener& l) {
    std::vector<KeyEvent> out;
    while (auto e = poll_capture_event(l)) out.push_back(*e);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f({"F9"});
    ASSERT_TRUE(f.input->wait_idle());
    if (c.then == Then::predecessor_lost_its_display) {
      f.input->request({.quit = true});
      // The predecessor must really have ended before the successor starts, or this would become
      // the handover case.
      ASSERT_TRUE(eventually_closed(*f.listener));
    }
    auto blocking = std::make_shared<BlockingSet>();
    blocking->insert(*parse_hotkey("F9"));
    auto made = spawn_key_listener_after(*f.listener, blocking, fake::factory(f.input));
    ASSERT_TRUE(made.has_value()) << hotkey_error_text(made.error());
    std::optional<KeyListener> successor(std::move(*made));
    if (c.then == Then::successor_dropped) successor.reset();
    // The stop returns once the successor's hooks are on the host.
    if (c.then == Then::predecessor_stopped) stop_key_listener(*f.listener);

    f.press(VK_F1 + 8);
    f.release(VK_F1 + 8);
    ASSERT_TRUE(f.input->wait_idle());
    KeyListener& reporter = c.successor_reports ? *successor : *f.listener;
    EXPECT_EQ(drain(reporter), (std::vector<KeyEvent>{key(Key::F9, 0, true), key(Key::F9, 0, false)}));
    if (c.successor_reports) {
      // In both of these cases the predecessor is finished, so its channel is closed and not just
      // empty.
      EXPECT_EQ(poll_capture_event(*f.listener).error(), platform::channel::RecvError::Closed);
    }
    EXPECT_EQ(f.input->decisions(), (std::vector<bool>{true, true}));
    EXPECT_EQ(f.input->hosts_made(), c.hosts_made);
    EXPECT_EQ(f.input->hosts_alive(), 1);
    EXPECT_EQ(f.input->keyboard_installs(), c.keyboard_installs);
    // Only the reporting listener's pair of hooks is live.
    EXPECT_EQ(f.input->live_hooks(), 2u);
  }
}

// Everything is checked straight after the stop, without waiting, so the thread must have removed
// the hooks and the watcher by the time it returns.
TEST(KeyListenerLifecycle, StopJoinsAndClosesTheChannel) {
  Fixture f;
  stop_key_listener(*f.listener);
  EXPECT_EQ(f.input->live_hooks(), 0u);
  EXPECT_FALSE(f.input->watcher_created());
  EXPECT_EQ(poll_capture_event(*f.listener).error(), platform::channel::RecvError::Closed);
}

}  // namespace
