// The key capture of the settings window: the events for captured key
// states, and the capture through the service over the fake host (the
// hotkey listener and the capture listener each on an input of its own).
#include <gtest/gtest.h>

#include <thread>

#include "lib/base/wire/record.hpp"
#include "service_kit.hpp"
#include "shortcuts/capture.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using namespace vocarin::shortcuts::testing;
using namespace platform::input;
using tolvo_keys::Key;
using tolvo_keys::KeyEvent;
using tolvo_keys::Modifiers;

// Each case goes through capture_event and the JSON writer, and the whole text is compared, so
// field order and explicit nulls count too. The cases fix one split: a modifier known by side,
// such as CTRL_LEFT, leaves "modifiers" empty and shows only in "hotkey_string" as ctrl_left,
// while the sideless CTRL shows in both. Fn is the reverse and shows only in "modifiers".
TEST(ShortcutCaptureEvents, Table) {
  struct Case {
    const char* name;
    KeyEvent event;
    const char* json;
  };
  // The initialisers run: the modifier that changed, the modifiers held, down or up, the key. In
  // "nothing held" left Alt is the one that changed but the held set is 0, and the string comes
  // out empty, so it is built from what is held and not from what changed.
  const Case cases[] = {
      {"left Ctrl with K", {std::nullopt, {Modifiers::CTRL_LEFT}, true, Key::K},
       R"({"modifiers":[],"key":"k","is_key_down":true,"hotkey_string":"ctrl_left+k"})"},
      {"both Ctrl keys with K", {std::nullopt, {Modifiers::CTRL}, true, Key::K},
       R"({"modifiers":["ctrl"],"key":"k","is_key_down":true,"hotkey_string":"ctrl+k"})"},
      {"a modifier alone", {Modifiers{Modifiers::SHIFT_RIGHT}, {Modifiers::SHIFT_RIGHT}, true, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"shift_right"})"},
      {"nothing held", {Modifiers{Modifiers::ALT_LEFT}, {0}, false, std::nullopt},
       R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})"},
      {"the Fn flag", {Modifiers{Modifiers::FN}, {Modifiers::FN}, true, std::nullopt},
       R"({"modifiers":["fn"],"key":null,"is_key_down":true,"hotkey_string":""})"},
      {"every group and a key going up",
       {std::nullopt, {Modifiers::CTRL | Modifiers::ALT | Modifiers::SHIFT | Modifiers::SUPER | Modifiers::FN}, false,
        Key::F9},
       R"({"modifiers":["ctrl","alt","shift","super","fn"],"key":"f9","is_key_down":false,)"
       R"("hotkey_string":"ctrl+alt+shift+super+f9"})"},
      {"one side of each group", {std::nullopt, {Modifiers::CTRL_RIGHT | Modifiers::ALT_LEFT}, true, Key::PageUp},
       R"({"modifiers":[],"key":"pageup","is_key_down":true,"hotkey_string":"ctrl_right+alt_left+pageup"})"},
      {"a mouse button", {std::nullopt, {0}, true, Key::MouseX1},
       R"({"modifiers":[],"key":"mousex1","is_key_down":true,"hotkey_string":"mousex1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wire::write(capture_event(c.event)), c.json);
  }
}

// The service's hotkey listener on `hotkeys`, every later listener (the
// captures) on `keys`.
struct CaptureApp {
  // The counter sits behind a shared_ptr because the factory is copied into the service's options,
  // and an atomic cannot be copied. The copies then share one count: the first call reads 0 and
  // gets the host over `hotkeys`, later calls read 1 or more and get `keys`.
  CaptureApp() : s([this] {
      ServiceOptions o;
      auto calls = std::make_shared<std::atomic<int>>(0);
      o.host_factory = [calls, first = fake::factory(hotkeys), rest = fake::factory(keys)] {
        return calls->fetch_add(1) == 0 ? first() : rest();
      };
      return o;
    }()) {}

  // The prefix "shortcut-capture-event " is 23 characters long, so substr(23) leaves the bare
  // JSON. Change both together.
  std::vector<std::string> captured() {
    std::vector<std::string> out;
    for (auto& e : s.kit.log.with_prefix("shortcut-capture-event ")) out.push_back(e.substr(23));
    return out;
  }
  // The held state is set before the message goes out, so code that looks it up while handling the
  // message already finds the new state.
  void key(std::uint32_t vk, bool down) {
    keys->set_held(vk, down);
    keys->key(down ? WM_KEYDOWN : WM_KEYUP, vk);
  }

  // Both inputs must stay declared above `s`: members are built in declaration order, and the
  // initialiser of `s` makes its factories from them.
  std::shared_ptr<fake::FakeInput> hotkeys = std::make_shared<fake::FakeInput>();
  std::shared_ptr<fake::FakeInput> keys = std::make_shared<fake::FakeInput>();
  ServiceApp s;
};

TEST(ShortcutCapture, KeysBecomeEventsAndTheHotkeysRest) {
  CaptureApp c;
  ASSERT_TRUE(c.s.service->start_shortcut_capture(c.s.kit.app()));
  EXPECT_TRUE(c.s.record().capturing.load());
  c.key(VK_LCONTROL, true);
  c.key('K', true);
  c.key('K', false);
  c.key(VK_LCONTROL, false);
  // F9 on the hotkey listener starts nothing meanwhile.
  c.hotkeys->set_held(kVkF9, true);
  c.hotkeys->key(WM_KEYDOWN, kVkF9);
  c.hotkeys->set_held(kVkF9, false);
  c.hotkeys->key(WM_KEYUP, kVkF9);
  // Events arrive from another thread, hence the polling. The wait accepts four or more, and the
  // exact comparison after it then fails on a surplus event.
  ASSERT_TRUE(eventually([&] { return c.captured().size() >= 4; }));
  EXPECT_EQ(c.captured(), (std::vector<std::string>{
                              R"({"modifiers":[],"key":null,"is_key_down":true,"hotkey_string":"ctrl_left"})",
                              R"({"modifiers":[],"key":"k","is_key_down":true,"hotkey_string":"ctrl_left+k"})",
                              R"({"modifiers":[],"key":"k","is_key_down":false,"hotkey_string":"ctrl_left+k"})",
                              R"({"modifiers":[],"key":null,"is_key_down":false,"hotkey_string":""})",
                          }));
  ASSERT_TRUE(c.hotkeys->wait_idle());
  // An absence can't be waited for, so the test gives a stray command 100 ms to show up before it
  // expects none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(c.s.commands().empty());
  // Nor is it swallowed: the settings window hears the bound keys itself,
  // and the platform holds no grabs meanwhile.
  EXPECT_EQ(c.hotkeys->decisions(), (std::vector<bool>{false, false}));
  EXPECT_TRUE(c.hotkeys->candidates().empty());

  ASSERT_TRUE(c.s.service->stop_shortcut_capture(c.s.kit.app()));
  EXPECT_FALSE(c.s.record().capturing.load());
  // The capture's listener is stopped by its thread.
  EXPECT_TRUE(eventually([&] { return c.s.service->running_threads() == 2 && c.keys->live_hooks() == 0; }));
  // The same press that did nothing during the capture now gives a command and is swallowed, which
  // shows that the hotkeys came back with the stop.
  c.hotkeys->set_held(kVkF9, true);
  c.hotkeys->key(WM_KEYDOWN, kVkF9);
  EXPECT_TRUE(c.s.wait_commands(1));
  ASSERT_TRUE(c.hotkeys->wait_idle());
  EXPECT_EQ(c.hotkeys->decisions().back(), true);
  EXPECT_FALSE(c.hotkeys->candidates().empty());
}

// The two stop functions differ here: stop_capture reports whether there was a capture to stop,
// while the service call succeeds either way.
TEST(ShortcutCapture, TwoStartsLeaveOneCaptureAndAStopWithoutOneSucceeds) {
  CaptureApp c;
  EXPECT_FALSE(stop_capture(c.s.record()));
  ASSERT_TRUE(c.s.service->stop_shortcut_capture(c.s.kit.app()));
  ASSERT_TRUE(c.s.service->start_shortcut_capture(c.s.kit.app()));
  ASSERT_TRUE(c.s.service->start_shortcut_capture(c.s.kit.app()));
  // The first capture's thread sees its flag and stops its listener.
  EXPECT_TRUE(eventually([&] { return c.s.service->running_threads() == 3 && c.keys->live_hooks() == 2; }));
  c.key('A', true);
  ASSERT_TRUE(eventually([&] { return !c.captured().empty(); }));
  // A second capture still listening would report the same key press again. The pause gives that
  // extra event time to arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(c.captured().size(), 1u);
  EXPECT_TRUE(stop_capture(c.s.record()));
  EXPECT_FALSE(stop_capture(c.s.record()));
}

TEST(ShortcutCapture, AFailingKeyListenerEndsTheRunningCaptureAndStartsNone) {
  CaptureApp c;
  ASSERT_TRUE(c.s.service->start_shortcut_capture(c.s.kit.app()));
  // The failure is armed only after the first start, so one capture is already running when the
  // second start meets it.
  c.keys->fail_keyboard_install("no input system", 1);
  ::testing::internal::CaptureStderr();
  auto failed = c.s.service->start_shortcut_capture(c.s.kit.app());
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  // The text is made of the service's own prefix, the platform error's prefix and the message
  // given to the fake above.
  EXPECT_EQ(failed.error(), "Не удалось запустить захват клавиш: Platform error: no input system");
  EXPECT_FALSE(c.s.record().capturing.load());
  EXPECT_TRUE(eventually([&] { return c.s.service->running_threads() == 2; }));
  // The hotkeys must work again after the failed start; a capturing flag left set would keep them
  // silent.
  c.hotkeys->set_held(kVkF9, true);
  c.hotkeys->key(WM_KEYDOWN, kVkF9);
  EXPECT_TRUE(c.s.wait_commands(1));
}

TEST(ShortcutCapture, AStopFromAnotherThreadNeverWaitsForTheCaptureThread) {
  CaptureApp c;
  ASSERT_TRUE(c.s.service->start_shortcut_capture(c.s.kit.app()));
  // It starts as an error, so the check below can pass only if the call really ran and succeeded.
  std::expected<void, std::string> stopped = std::unexpected(std::string("not run"));
  // The join comes before `stopped` is read, so the two threads do not race on it. A stop that
  // blocked for good would hang the test here.
  std::thread([&] { stopped = c.s.service->stop_shortcut_capture(c.s.kit.app()); }).join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(eventually([&] { return c.s.service->running_threads() == 2 && c.keys->live_hooks() == 0; }));
}

}  // namespace
