// The hotkey manager over the fake hook host: a table of key sequences with
// the hotkey events they must give, registration and its errors, the
// blocking set, and the lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/input/fake/fake_host.hpp"
#include "platform/input/vk.hpp"
#include "tolvo_keys/manager.hpp"

namespace tolvo_keys {
// Must be in the namespace of HotkeyEvent for GoogleTest to find it. The time is left out.
void PrintTo(const HotkeyEvent& e, std::ostream* os) {
  *os << to_string(e.id) << (e.state == HotkeyState::Pressed ? " pressed" : " released");
}
}  // namespace tolvo_keys

namespace {

using namespace tolvo_keys;
using namespace platform::input;
using namespace std::chrono_literals;

// Expected events carry no time, so comparing them with received ones relies on equality not
// looking at `at`.
HotkeyEvent pressed(std::uint32_t id) { return {HotkeyId{id}, HotkeyState::Pressed}; }
HotkeyEvent released(std::uint32_t id) { return {HotkeyId{id}, HotkeyState::Released}; }

// One action of a key sequence. Sync waits until the manager has delivered a number of events, for
// steps that must not overtake the keys before them.
struct Step {
  enum Kind { Down, Up, Unregister, Sync } kind;
  std::uint32_t value;  // the VK, the id, or the number of events to wait for
};
Step down(std::uint32_t vk) { return {Step::Down, vk}; }
Step up(std::uint32_t vk) { return {Step::Up, vk}; }

constexpr std::uint32_t F9 = VK_F1 + 8;

// Runs the whole chain over fake input: listener, manager thread and channel. The manager keeps
// using the clock given here, so the clock must outlive the fixture.
struct Fixture {
  explicit Fixture(const platform::clock::Clock& clock = platform::clock::boot_clock()) {
    auto made = spawn_listener(fake::factory(input), clock);
    EXPECT_TRUE(made.has_value());
    if (made) manager.emplace(std::move(*made));
  }

  // Builds the message as Windows would: the Alt keys come as SYS messages, and right Ctrl and
  // right Alt carry the extended flag, which is what tells them from the left ones.
  void key(std::uint32_t vk, bool is_down) {
    const bool alt = vk == VK_LMENU || vk == VK_RMENU;
    const std::uint32_t flags = (vk == VK_RCONTROL || vk == VK_RMENU) ? LLKHF_EXTENDED : 0;
    input->set_held(vk, is_down);
    input->key(is_down ? (alt ? WM_SYSKEYDOWN : WM_KEYDOWN) : (alt ? WM_SYSKEYUP : WM_KEYUP), vk, 0, flags);
  }

  // Polls until `done` holds or five seconds pass.
  template <class P>
  bool collect_until(P done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The condition is tested after every event, so collecting stops as soon as it holds and later
    // events stay in the channel. The deadline is looked at only when nothing is waiting.
    while (!done()) {
      if (auto e = poll_hotkey_event(*manager)) {
        got.push_back(*e);
        continue;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Everything the manager made of the input so far: a sentinel hotkey is
  // tapped (with no modifier held) and what came before it is the answer.
  std::vector<HotkeyEvent> settle() {
    // The sentinel takes an id like any other hotkey, so later registrations in the same fixture
    // count on from it.
    auto sentinel = register_hotkey(*manager, Hotkey{{}, Key::F24});
    EXPECT_TRUE(sentinel.has_value());
    key(VK_F24, true);
    key(VK_F24, false);
    // Keys are handled in order, so once the sentinel's release has arrived, the events of all
    // earlier keys have too.
    const HotkeyEvent last{*sentinel, HotkeyState::Released};
    EXPECT_TRUE(collect_until([&] { return !got.empty() && got.back() == last; }));
    // Cuts off the sentinel's press and release. The minimum keeps the range valid if waiting
    // failed with fewer than two events collected.
    std::vector<HotkeyEvent> out(got.begin(), got.end() - std::min<std::size_t>(got.size(), 2));
    got.clear();
    (void)unregister_hotkey(*manager, *sentinel);
    return out;
  }

  std::shared_ptr<fake::FakeInput> input = std::make_shared<fake::FakeInput>();
  std::optional<HotkeyManager> manager;
  // Events received but not yet handed out by settle.
  std::vector<HotkeyEvent> got;
};

// Ids in `expected` follow the order of `hotkeys`: the first registered is 0, the second 1.
struct Row {
  const char* name;
  std::vector<const char*> hotkeys;
  std::vector<Step> steps;
  std::vector<HotkeyEvent> expected;
};

// In the first row eight key inputs give two events: the first Z presses, its two repeats find the
// hotkey active, and the Z release ends it, leaving nothing for Alt and Ctrl to release.
TEST(HotkeyManager, KeySequencesGiveHotkeyEvents) {
  const std::vector<Row> rows{
      {"ctrl+alt+z: one press, repeats nothing, one release",
       {"ctrl+alt+z"},
       {down(VK_LCONTROL), down(VK_LMENU), down(VK_Z), down(VK_Z), down(VK_Z), up(VK_Z), up(VK_LMENU),
        up(VK_LCONTROL)},
       {pressed(0), released(0)}},
      {"releasing Ctrl first releases then; the Z release gives nothing",
       {"ctrl+alt+z"},
       {down(VK_LCONTROL), down(VK_LMENU), down(VK_Z), up(VK_LCONTROL), up(VK_Z), up(VK_LMENU)},
       {pressed(0), released(0)}},
      {"an extra modifier while held does not release",
       {"ctrl+alt+z"},
       {down(VK_LCONTROL), down(VK_LMENU), down(VK_Z), down(VK_LSHIFT), up(VK_LSHIFT), up(VK_Z), up(VK_LMENU),
        up(VK_LCONTROL)},
       {pressed(0), released(0)}},
      {"ctrl+shift presses at Shift, Shift releases",
       {"ctrl+shift"},
       {down(VK_LCONTROL), down(VK_LSHIFT), up(VK_LSHIFT), up(VK_LCONTROL)},
       {pressed(0), released(0)}},
      {"ctrl+shift: Ctrl releases too",
       {"ctrl+shift"},
       {down(VK_LSHIFT), down(VK_RCONTROL), up(VK_RCONTROL), up(VK_LSHIFT)},
       {pressed(0), released(0)}},
      {"Shift+F9 is not F9", {"F9"}, {down(VK_LSHIFT), down(F9), up(F9), up(VK_LSHIFT)}, {}},
      {"plain F9", {"F9"}, {down(F9), down(F9), up(F9)}, {pressed(0), released(0)}},
      {"left Ctrl+A fires ctrl+a and ctrl_left+a",
       {"ctrl+a", "ctrl_left+a"},
       {down(VK_LCONTROL), down(VK_A), up(VK_A), up(VK_LCONTROL)},
       {pressed(0), pressed(1), released(0), released(1)}},
      {"right Ctrl+A fires only ctrl+a",
       {"ctrl+a", "ctrl_left+a"},
       {down(VK_RCONTROL), down(VK_A), up(VK_A), up(VK_RCONTROL)},
       {pressed(0), released(0)}},
      {"unregistered while held: no release",
       {"ctrl+alt+z"},
       {down(VK_LCONTROL), down(VK_LMENU), down(VK_Z), {Step::Sync, 1}, {Step::Unregister, 0}, up(VK_Z),
        up(VK_LMENU), up(VK_LCONTROL)},
       {pressed(0)}},
      {"a release without a press gives nothing", {"F9"}, {up(F9)}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new manager for each row, so the ids start at 0 again.
    Fixture f;
    ASSERT_TRUE(f.manager);
    for (auto text : row.hotkeys) ASSERT_TRUE(register_hotkey(*f.manager, *parse_hotkey(text)).has_value());
    for (const auto& step : row.steps) {
      switch (step.kind) {
        case Step::Down: f.key(step.value, true); break;
        case Step::Up: f.key(step.value, false); break;
        case Step::Unregister: ASSERT_TRUE(unregister_hotkey(*f.manager, HotkeyId{step.value}).has_value()); break;
        // Keys go through two threads, but unregistering acts at once. Without this wait it could
        // remove the hotkey before its press was matched, and the expected Pressed would be
        // missing.
        case Step::Sync:
          ASSERT_TRUE(f.input->wait_idle());
          // The value counts all events collected so far in the row, not just new ones.
          ASSERT_TRUE(f.collect_until([&] { return f.got.size() >= step.value; }));
          break;
      }
    }
    auto got = f.settle();
    // Ids of one key event arrive in the registry's order, which is arbitrary:
    // compare the events of each key event as a set.
    auto same_burst = [](std::vector<HotkeyEvent> a, std::vector<HotkeyEvent> b) {
      // Sorts the whole list by state and then id, which also hides whether a release came too
      // early; the loop after the comparison checks that.
      auto by_id = [](const HotkeyEvent& x, const HotkeyEvent& y) {
        return std::pair(x.state, x.id.value) < std::pair(y.state, y.id.value);
      };
      std::stable_sort(a.begin(), a.end(), by_id);
      std::stable_sort(b.begin(), b.end(), by_id);
      return a == b;
    };
    EXPECT_TRUE(same_burst(got, row.expected)) << ::testing::PrintToString(got);
    // Presses always come before the releases in these rows.
    for (std::size_t i = 1; i < got.size(); ++i)
      EXPECT_FALSE(got[i - 1].state == HotkeyState::Released && got[i].state == HotkeyState::Pressed);
  }
}

// Follows one manager through adding, refusing, removing and adding again, and compares the
// blocking set after the changes. The two must stay in step, since the listener decides what to
// swallow from the blocking set and not from the registry.
TEST(HotkeyManager, RegistrationIdsErrorsAndTheBlockingSet) {
  Fixture f;
  ASSERT_TRUE(f.manager);
  auto& m = *f.manager;
  // Returns a copy made under the set's mutex, because the listener's thread uses the same set.
  auto blocking = [&] {
    std::lock_guard lock(m.blocking_set()->mutex);
    return m.blocking_set()->hotkeys;
  };
  const Hotkey f9 = *parse_hotkey("F9"), ctrl_a = *parse_hotkey("ctrl+a"), ctrl_left_a = *parse_hotkey("ctrl_left+a");

  EXPECT_EQ(register_hotkey(m, f9).value(), HotkeyId{0});
  auto twice = register_hotkey(m, f9);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, HotkeyError::Kind::AlreadyRegistered);
  EXPECT_EQ(hotkey_error_text(twice.error()), "Hotkey already registered: F9 (id: HotkeyId(0))");
  EXPECT_EQ(register_hotkey(m, ctrl_a).value(), HotkeyId{1});
  // Not a duplicate of ctrl+a: hotkeys are compared exactly, although a press of left Ctrl+A sets
  // off both.
  EXPECT_EQ(register_hotkey(m, ctrl_left_a).value(), HotkeyId{2});
  EXPECT_EQ(blocking(), (std::unordered_set<Hotkey>{f9, ctrl_a, ctrl_left_a}));

  ASSERT_TRUE(unregister_hotkey(m, HotkeyId{1}).has_value());
  EXPECT_EQ(blocking(), (std::unordered_set<Hotkey>{f9, ctrl_left_a}));
  // Not reused: the next id is 3, also for the hotkey just removed.
  EXPECT_EQ(register_hotkey(m, ctrl_a).value(), HotkeyId{3});
  EXPECT_EQ(blocking(), (std::unordered_set<Hotkey>{f9, ctrl_a, ctrl_left_a}));

  // Id 1 now belongs to no hotkey, even though ctrl+a is registered again as 3, and 7 was never
  // given out. Both get the same error.
  for (std::uint32_t id : {1u, 7u}) {
    auto missing = unregister_hotkey(m, HotkeyId{id});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, HotkeyError::Kind::HotkeyNotFound);
    EXPECT_EQ(hotkey_error_text(missing.error()), "Hotkey with id HotkeyId(" + std::to_string(id) + ") not found");
  }
  // The failed removals have changed nothing.
  EXPECT_EQ(blocking(), (std::unordered_set<Hotkey>{f9, ctrl_a, ctrl_left_a}));

  // The registered keys are swallowed, others pass.
  f.key(F9, true);
  f.key(VK_A, true);
  ASSERT_TRUE(f.input->wait_idle());
  // A alone is not swallowed, because both hotkeys on A need Ctrl.
  EXPECT_EQ(f.input->decisions(), (std::vector<bool>{true, false}));
}

// The listener's error must come back from spawn_listener unchanged.
TEST(HotkeyManagerLifecycle, HookFailureIsTheStartError) {
  auto input = std::make_shared<fake::FakeInput>();
  input->fail_keyboard_install("access denied");
  testing::internal::CaptureStderr();
  auto made = spawn_listener(fake::factory(input));
  // Takes the listener's message off stderr; only the returned error is checked here.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind, HotkeyError::Kind::Platform);
  EXPECT_EQ(hotkey_error_text(made.error()), "Platform error: access denied");
  EXPECT_EQ(input->live_hooks(), 0u);
}

// The time is the manager's, taken when it matched the key: a poller that
// takes the release late still sees how long the key was held.
TEST(HotkeyManager, EventsCarryTheTimeTheManagerSawThem) {
  // Stands still until advanced, so the times can be compared exactly. Declared before the
  // fixture, it is destroyed after the manager that uses it.
  platform::clock::ManualClock clock;
  Fixture f(clock);
  ASSERT_TRUE(f.manager);
  ASSERT_TRUE(register_hotkey(*f.manager, *parse_hotkey("F9")).has_value());
  const auto pressed_at = clock.now();
  f.key(F9, true);
  // The press must have been matched before the clock moves; otherwise it could be stamped 120 ms
  // late and the hold would measure zero.
  ASSERT_TRUE(f.collect_until([&] { return f.got.size() == 1; }));
  clock.advance(120ms);
  f.key(F9, false);
  ASSERT_TRUE(f.collect_until([&] { return f.got.size() == 2; }));
  EXPECT_EQ(f.got[0].at, pressed_at);
  // The two stamps differ by just the 120 ms advanced, however long the polling took.
  EXPECT_EQ(f.got[1].at - f.got[0].at, platform::clock::Duration(120ms));
}

// F9 is still down when the manager stops, and no release is made up for it: polling goes straight
// to Closed.
TEST(HotkeyManagerLifecycle, StopEndsPollingAndRemovesTheHooks) {
  Fixture f;
  ASSERT_TRUE(f.manager);
  ASSERT_TRUE(register_hotkey(*f.manager, *parse_hotkey("F9")).has_value());
  f.key(F9, true);
  ASSERT_TRUE(f.collect_until([&] { return f.got.size() == 1; }));
  // Empty means that the manager is running with nothing to report; after the stop the same call
  // gives Closed.
  EXPECT_EQ(poll_hotkey_event(*f.manager).error(), platform::channel::RecvError::Empty);
  stop_listener(*f.manager);
  EXPECT_EQ(poll_hotkey_event(*f.manager).error(), platform::channel::RecvError::Closed);
  // Holds as soon as the stop returns, because the manager's thread stops the listener before it
  // ends and the stop joins that thread.
  EXPECT_EQ(f.input->live_hooks(), 0u);
  // The registry outlives the threads.
  EXPECT_TRUE(register_hotkey(*f.manager, *parse_hotkey("F10")).has_value());
  // Dropping a stopped manager is harmless.
  f.manager.reset();
}

}  // namespace
