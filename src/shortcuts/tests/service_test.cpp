// The shortcut service over the fake hook host: checking binding texts,
// registering bindings (a table of stored bindings, state and new bindings),
// a listener that cannot start, the event thread, the watchdog, and the
// settings write path over the real service.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "service_kit.hpp"
#include "settings/changes.hpp"
#include "settings/tests/fakes.hpp"
#include "text/unicode/unicode.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using namespace vocarin::shortcuts::testing;
using namespace platform::input;
using settings::ShortcutBindings;
namespace fs = std::filesystem;

// ------------------------------------------------------------ validation

// A halt that sees no thread running lets the test take down what the
// threads refer to; so what a thread's body holds (the shortcut record,
// and through it the listener) must be gone by then, not released after.
TEST(ShortcutThreads, AHaltReturnsOnlyAfterWhatTheBodiesHeldIsReleased) {
  // The destructor is slow on purpose: it sleeps 100 ms before it sets the flag. A halt that
  // counted the thread as finished before its body was destroyed would return inside those 100 ms
  // and find the flag still false.
  struct SlowToRelease {
    std::atomic<bool>& released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      released.store(true);
    }
  };
  std::atomic<bool> released{false};
  auto threads = std::make_shared<ServiceThreads>();
  // Built in place, so the destructor runs once. A temporary copied into the pointer would set the
  // flag before the thread even started.
  auto held = std::make_shared<SlowToRelease>(released);
  // The move leaves the test without a reference, so the last one goes with the thread's body. The
  // body itself does nothing, which puts all the time the thread takes into the release.
  threads->spawn("holder", [held = std::move(held)] {});
  ASSERT_TRUE(threads->halt({}, std::chrono::seconds(10)));
  EXPECT_TRUE(released.load());
  EXPECT_EQ(threads->running(), 0);
}

// A refused text must give exactly the listed message, and an accepted one the hotkey that the
// parser makes of the trimmed text.
TEST(ShortcutValidation, Table) {
  struct Case {
    const char* text;
    std::string error;  // empty: accepted
  };
  // The messages quote the text after trimming but otherwise as typed: " alt+f4 " loses its
  // spaces, while "F4+alt" keeps its order and is still recognised as reserved. The second case
  // holds U+3000, so trimming has to know Unicode spaces and not just ASCII ones.
  const Case cases[] = {
      {"", "Сочетание клавиш не может быть пустым"},
      {" \t\u3000 ", "Сочетание клавиш не может быть пустым"},
      {" alt+f4 ", "Сочетание «alt+f4» зарезервировано Windows"},
      {"F4+alt", "Сочетание «F4+alt» зарезервировано Windows"},
      {"ctrl+alt+delete", "Сочетание «ctrl+alt+delete» зарезервировано Windows"},
      {"ctrl+shift+escape", "Сочетание «ctrl+shift+escape» зарезервировано Windows"},
      {"ctrl+escape", "Сочетание «ctrl+escape» зарезервировано Windows"},
      {"alt+tab", "Сочетание «alt+tab» зарезервировано Windows"},
      {"alt+escape", "Сочетание «alt+escape» зарезервировано Windows"},
      {"super+l", "Сочетание «super+l» зарезервировано Windows"},
      {"super+d", "Сочетание «super+d» зарезервировано Windows"},
      {"super+tab", "Сочетание «super+tab» зарезервировано Windows"},
      {"a+b",
       "Некорректное сочетание «a+b»: Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
      {"ctrl+nope", "Некорректное сочетание «ctrl+nope»: Unknown key: nope"},
      // Sided forms are other combinations than the reserved ones.
      {"alt_left+f4", ""},
      {"Escape", ""},
      {"ctrl+alt+z", ""},
  };
  for (const auto& c : cases) {
    // Names the failing text in the output, since the checks below are shared by every row.
    SCOPED_TRACE(c.text);
    auto got = validate_hotkey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // Validation may trim but must not change the combination, so the result is compared with a
      // direct parse of the trimmed text. An accepted text in the table must therefore be one the
      // parser takes, because the parse is dereferenced unchecked.
      EXPECT_EQ(*got, *tolvo_keys::parse_hotkey(settings::trim_white_space(c.text)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// ---------------------------------------------------------- registration

// Where a slot's id came from after the call: the id the transcribe, undo or
// repeat slot held before ('T', 'U', 'R'), a new one ('+'), or none ('-').
// The cancel key's: 'C' (as before), '+' or '-'.
struct Ids {
  char transcribe, undo, repeat, cancel;
};

std::optional<tolvo_keys::HotkeyId> id_of(const std::optional<RegisteredBinding>& slot) {
  // An empty slot gives nullopt. As origin() returns early for an empty current slot, two empty
  // slots are never mistaken for an id that was carried over.
  if (!slot) return std::nullopt;
  return slot->id;
}

// Tells whether a registration was kept, moved or made anew. After undo and repeat are swapped,
// the undo slot holds the id that repeat had before, so its origin is 'R', and the repeat slot's
// is 'U'.
char origin(std::optional<tolvo_keys::HotkeyId> now, const ShortcutState& before) {
  if (!now) return '-';
  if (now == id_of(before.transcribe)) return 'T';
  if (now == id_of(before.undo)) return 'U';
  if (now == id_of(before.repeat)) return 'R';
  // The cancel key keeps its id beside a flag, not in an optional, so the id counts only while the
  // flag is set.
  if (before.cancel.registered && *now == before.cancel.id) return 'C';
  return '+';
}

// Each row starts a service with the stored bindings, brings it into the wanted state, asks for
// the next bindings and compares ids, listener contents, status and cancel hotkey with the state
// before the call. A refused call has to leave the slots and the listener's set as they were.
TEST(ShortcutRegistration, Table) {
  struct Case {
    const char* name;
    // Bindings are written in the order transcribe, cancel, undo, repeat, here and in the rows
    // below.
    ShortcutBindings stored;
    // When true, the cancel key is armed before the call, so a changed cancel binding has to be
    // exchanged on the listener at once and not just remembered.
    bool recording;
    // Registered straight on the listener first, so the manager refuses it.
    std::optional<std::string> taken;
    ShortcutBindings next;
    std::string error;  // empty: success
    Ids ids;
    // Everything the listener holds afterwards, in the formatter's lower-case form. A key listed
    // as taken stays in the set, since the call under test did not register it.
    std::set<std::string> registered;
    // The remembered cancel hotkey, which is compared even when it is not registered: changing it
    // to F10 while idle gives "f10" here although the listener's set stays the same.
    std::string cancel_after;
  };
  const ShortcutBindings defaults = ShortcutBindings::defaults();
  // What the listener holds for the default bindings while idle. Escape is missing because the
  // cancel key is registered only for a recording.
  const std::set<std::string> three{"f9", "ctrl+alt+z", "ctrl+alt+y"};
  // The ids in the refusal texts follow from the order of registration. The three defaults take 0
  // to 2, so F8 gets 3 when idle; while recording, Escape has taken 3 and F8 gets 4. In the row
  // with the refused repeat, ctrl+shift+u is missing from the expected set: a new undo key must
  // not survive when another key of the same call is refused.
  const std::vector<Case> cases{
      {"the same bindings again", defaults, false, {}, defaults, "", {'T', 'U', 'R', '-'}, three, "escape"},
      {"the same while recording", defaults, true, {}, defaults, "",
       {'T', 'U', 'R', 'C'}, {"f9", "ctrl+alt+z", "ctrl+alt+y", "escape"}, "escape"},
      {"undo equal to transcribe", defaults, false, {}, {"F9", "Escape", " f9 ", "ctrl+alt+y"},
       "Все сочетания клавиш должны отличаться", {'T', 'U', 'R', '-'}, three, "escape"},
      {"cancel equal to repeat", defaults, false, {}, {"F9", "ctrl+alt+y", "ctrl+alt+z", "ctrl+alt+y"},
       "Все сочетания клавиш должны отличаться", {'T', 'U', 'R', '-'}, three, "escape"},
      {"a reserved repeat", defaults, false, {}, {"F9", "Escape", "ctrl+alt+z", "super+l"},
       "Сочетание «super+l» зарезервировано Windows", {'T', 'U', 'R', '-'}, three, "escape"},
      {"only undo changed", defaults, false, {}, {"F9", "Escape", "ctrl+shift+u", "ctrl+alt+y"}, "",
       {'T', '+', 'R', '-'}, {"f9", "ctrl+shift+u", "ctrl+alt+y"}, "escape"},
      {"cancel changed while idle", defaults, false, {}, {"F9", "F10", "ctrl+alt+z", "ctrl+alt+y"}, "",
       {'T', 'U', 'R', '-'}, three, "f10"},
      {"cancel changed while recording", defaults, true, {}, {"F9", "F10", "ctrl+alt+z", "ctrl+alt+y"}, "",
       {'T', 'U', 'R', '+'}, {"f9", "ctrl+alt+z", "ctrl+alt+y", "f10"}, "f10"},
      {"a registration refused", defaults, false, "F8", {"F9", "Escape", "ctrl+shift+u", "F8"},
       "Не удалось назначить «F8»: Hotkey already registered: F8 (id: HotkeyId(3))", {'T', 'U', 'R', '-'},
       {"f9", "ctrl+alt+z", "ctrl+alt+y", "f8"}, "escape"},
      {"the new cancel refused while recording", defaults, true, "F8", {"F7", "F8", "ctrl+alt+z", "ctrl+alt+y"},
       "Не удалось назначить «F8»: Hotkey already registered: F8 (id: HotkeyId(4))", {'T', 'U', 'R', 'C'},
       {"f9", "ctrl+alt+z", "ctrl+alt+y", "escape", "f8"}, "escape"},
      {"undo and repeat swapped", defaults, false, {}, {"F9", "Escape", "ctrl+alt+y", "ctrl+alt+z"}, "",
       {'T', 'R', 'U', '-'}, three, "escape"},
      {"and swapped back", {"F9", "Escape", "ctrl+alt+y", "ctrl+alt+z"}, false, {}, defaults, "",
       {'T', 'R', 'U', '-'}, three, "escape"},
      {"transcribe and repeat swapped while recording", defaults, true, {},
       {"ctrl+alt+y", "Escape", "ctrl+alt+z", "F9"}, "", {'R', 'U', 'T', 'C'},
       {"f9", "ctrl+alt+z", "ctrl+alt+y", "escape"}, "escape"},
      {"all three changed", defaults, false, {}, {"F2", "Escape", "F3", "F4"}, "", {'+', '+', '+', '-'},
       {"f2", "f3", "f4"}, "escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.bindings = c.stored;
    // A fresh service for each row restarts the id numbering that the refusal texts depend on, and
    // keeps one row's registrations out of the next.
    ServiceApp s(options);
    ASSERT_EQ(s.service->shortcut_status(), std::nullopt);
    // Has to come before the taken key is registered, or Escape and F8 would swap their ids and
    // the expected text with HotkeyId(4) would not match.
    if (c.recording) s.arm_cancel();
    if (c.taken) {
      // The event thread polls this same listener, so the test may touch it only under the
      // listener's mutex.
      std::lock_guard lock(s.record().listener_mutex);
      // Going past the service leaves its slots unaware of the key, so the conflict shows up only
      // when the listener refuses the registration.
      ASSERT_TRUE(tolvo_keys::register_hotkey(*s.record().listener, *tolvo_keys::parse_hotkey(*c.taken)));
    }
    // A marker for the status rule: a successful call clears an earlier error, a refused one
    // returns its own error and leaves the earlier one standing.
    s.set_error("earlier");
    // Taken after arming, so that an unchanged cancel id can be recognised as 'C'.
    const ShortcutState before = s.state();

    auto got = s.service->register_bindings({c.next.transcribe, c.next.cancel, c.next.undo, c.next.repeat});
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
      EXPECT_EQ(s.service->shortcut_status(), std::nullopt);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(s.service->shortcut_status(), "earlier");
    }
    const ShortcutState after = s.state();
    EXPECT_EQ(origin(id_of(after.transcribe), before), c.ids.transcribe);
    EXPECT_EQ(origin(id_of(after.undo), before), c.ids.undo);
    EXPECT_EQ(origin(id_of(after.repeat), before), c.ids.repeat);
    // The id is read only when the flag says the key is registered; otherwise the result is '-'
    // whatever the id field holds.
    EXPECT_EQ(after.cancel.registered ? origin(after.cancel.id, before) : '-', c.ids.cancel);
    EXPECT_EQ(s.registered(), c.registered);
    EXPECT_EQ(tolvo_keys::format_hotkey(after.cancel_hotkey), c.cancel_after);
    // Each slot holds the hotkey the listener has under its id.
    for (const auto* slot : {&after.transcribe, &after.undo, &after.repeat}) {
      // Every row, refused or not, ends with three filled slots. The assertion also guards the
      // dereference on the next line.
      ASSERT_TRUE(slot->has_value());
      EXPECT_TRUE(s.registered().contains(tolvo_keys::format_hotkey((*slot)->hotkey)));
    }
  }
}

TEST(ShortcutStart, DefaultsRegisterThreeAndTheCancelKeyOnlyWhileRecording) {
  ServiceApp s;
  EXPECT_EQ(s.service->shortcut_status(), std::nullopt);
  EXPECT_EQ(s.registered(), (std::set<std::string>{"f9", "ctrl+alt+z", "ctrl+alt+y"}));
  // The event thread and the watchdog.
  EXPECT_EQ(s.service->running_threads(), 2);
  s.arm_cancel();
  EXPECT_TRUE(s.registered().contains("escape"));
  disarm_cancel_shortcut(s.record());  // still recording: kept
  EXPECT_TRUE(s.registered().contains("escape"));
}

TEST(ShortcutStart, AListenerThatCannotStartLeavesTheServiceInert) {
  auto input = std::make_shared<fake::FakeInput>();
  // Set before the service is built, because the listener is started during construction.
  input->fail_keyboard_install("no input system");
  ServiceOptions options;
  // The service gets the test's own input object, so the number of install attempts can be read
  // from it at the end.
  options.host_factory = fake::factory(input);
  ::testing::internal::CaptureStderr();
  ServiceApp s(options);
  (void)::testing::internal::GetCapturedStderr();
  const std::string text = "Не удалось запустить перехват клавиш: Platform error: no input system";
  EXPECT_EQ(s.service->shortcut_status(), text);
  // Without a listener there is nothing to poll and nothing to rebuild, so neither thread is
  // started.
  EXPECT_EQ(s.service->running_threads(), 0);
  // The second set differs from the stored bindings in every key, so the refusal is shown not to
  // depend on whether anything would change.
  for (const auto& b : {ShortcutBindings::defaults(), ShortcutBindings{"F2", "F3", "F4", "F5"}}) {
    auto got = s.service->register_bindings({b.transcribe, b.cancel, b.undo, b.repeat});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), text);
  }
  // A bad binding is still reported as such.
  auto bad = s.service->register_bindings({"", "Escape", "a", "b"});
  // The texts are checked before the listener is looked at, so the caller learns about the empty
  // binding and not about the missing listener.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Сочетание клавиш не может быть пустым");
  EXPECT_EQ(s.service->shortcut_status(), text);
  // The watchdog has nothing to rebuild.
  EXPECT_TRUE(shortcuts_rearm(s.record()));
  // The single install is the failed one from construction; the rearm call reported success
  // without trying another.
  EXPECT_EQ(input->keyboard_installs(), 1);
}

// The start is all or nothing: the other three bindings are valid, yet none of them is registered
// when the cancel binding is refused.
TEST(ShortcutStart, AnInvalidCancelBindingRegistersNothing) {
  ServiceOptions options;
  options.bindings = {"F9", "ctrl+alt+delete", "ctrl+alt+z", "ctrl+alt+y"};
  ServiceApp s(options);
  EXPECT_EQ(s.service->shortcut_status(), "Сочетание «ctrl+alt+delete» зарезервировано Windows");
  EXPECT_TRUE(s.registered().empty());
  // The refused combination is not remembered either; the cancel hotkey stays at Escape.
  EXPECT_EQ(tolvo_keys::format_hotkey(s.state().cancel_hotkey), "escape");
  // The threads run: a later valid change makes the hotkeys work.
  EXPECT_EQ(s.service->running_threads(), 2);
  ASSERT_TRUE(s.service->register_bindings({"F9", "Escape", "ctrl+alt+z", "ctrl+alt+y"}));
  EXPECT_EQ(s.service->shortcut_status(), std::nullopt);
  // Shows that the running event thread picks up hotkeys that were registered after it started.
  s.tap(kVkF9);
  EXPECT_TRUE(s.wait_commands(1));
}

// ------------------------------------------------------------ event thread

TEST(ShortcutEvents, F9PressAndReleaseStartAndStop) {
  ServiceApp s;
  s.key(kVkF9, true);
  ASSERT_TRUE(s.wait_commands(1));
  // 400 ms is past the default hold threshold of 300, so the release ends the recording instead of
  // latching it. The clock is moved only once the start command has been seen, so the press is
  // already handled at the earlier time.
  s.kit.clock.advance(std::chrono::milliseconds(400));
  s.key(kVkF9, false);
  ASSERT_TRUE(s.wait_commands(2));
  EXPECT_EQ(s.commands(), (std::vector<std::string>{kStart, kStop}));
  // The command's event goes out before the stop runs.
  EXPECT_TRUE(eventually([&] { return s.kit.log.count("stop_and_classify") == 1u; }));
  EXPECT_TRUE(s.kit.wait_idle());
  EXPECT_EQ(s.kit.log.count("start_recording"), 1u);
}

TEST(ShortcutEvents, UndoAndRepeatActOnThePressOnly) {
  ServiceApp s;
  // Presses the left-hand keys, which must also match the sideless "ctrl+alt" bindings. The tap
  // sends both a press and a release of the letter, so three chords would give six actions if
  // releases counted too.
  auto chord = [&](std::uint32_t vk) {
    s.key(VK_LCONTROL, true);
    s.key(VK_LMENU, true);
    s.tap(vk);
    s.key(VK_LMENU, false);
    s.key(VK_LCONTROL, false);
  };
  chord(VK_Z);
  chord('Y');
  chord(VK_Z);
  ASSERT_TRUE(eventually([&] { return s.actions().size() >= 3; }));
  ASSERT_TRUE(s.kit.input->wait_idle());
  // Time for a wrong extra action to arrive. The wait above ends at the third action and would not
  // notice a fourth.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.actions(), (std::vector<ShortcutAction>{ShortcutAction::undo, ShortcutAction::repeat,
                                                     ShortcutAction::undo}));
  // Undo and repeat go out as actions and must not also reach the recording commands.
  EXPECT_TRUE(s.commands().empty());
}

TEST(ShortcutEvents, EventsDuringACaptureAreDropped) {
  ServiceApp s;
  s.record().capturing.store(true);
  s.tap(kVkF9);
  ASSERT_TRUE(s.kit.input->wait_idle());
  // The event thread has polled the listener empty again.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  s.record().capturing.store(false);
  EXPECT_TRUE(s.commands().empty());
  // A dropped press must not leave its mark in the activation state, or the next real press would
  // be taken as a stop.
  EXPECT_FALSE(s.state().activation.recording);
  s.tap(kVkF9);
  EXPECT_TRUE(s.wait_commands(1));
}

TEST(ShortcutEvents, AChangedHoldThresholdAppliesFromTheNextEvent) {
  ServiceApp s;
  // Only the stored setting changes and no hotkey is registered again, so the new value has to be
  // read when an event is handled.
  auto set_threshold = [&](std::uint32_t ms) {
    settings::Settings changed = s.kit.store->current();
    changed.hold_threshold_ms = ms;
    ASSERT_TRUE(s.kit.store->save(changed));
  };
  // The count is the total since the start of the test, and it is waited for before the clock
  // moves, so the press is handled at the old time and the release exactly the given time later.
  auto hold_for = [&](std::chrono::milliseconds held, std::size_t commands_after_press) {
    s.key(kVkF9, true);
    ASSERT_TRUE(s.wait_commands(commands_after_press));
    s.kit.clock.advance(held);
    s.key(kVkF9, false);
    ASSERT_TRUE(s.kit.input->wait_idle());
  };
  // Replaces the script's default one-second recording with an empty, too short one, so the stops
  // in this test carry no samples to recognise.
  s.kit.script.stopped = {RecordingResult::too_short, {}, {}, {}, 0.2f};
  // 500 ms against the default 300: the release stops.
  hold_for(std::chrono::milliseconds(500), 1);
  ASSERT_TRUE(s.wait_commands(2));
  // Against 1000 the same hold is a tap: it latches, and the next press stops.
  set_threshold(1000);
  // The third command is the new start. The release comes after 500 ms, which is under 1000, so it
  // adds no stop and the total stays at three.
  hold_for(std::chrono::milliseconds(500), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s.commands().size(), 3u);
  EXPECT_TRUE(s.state().activation.latched);
  s.tap(kVkF9);
  ASSERT_TRUE(s.wait_commands(4));
  EXPECT_EQ(s.commands(), (std::vector<std::string>{kStart, kStop, kStart, kStop}));
}

TEST(ShortcutEvents, ABurstIsHandledCompletelyAndInOrder) {
  ServiceOptions options;
  // In toggle mode each press switches between start and stop and a release does nothing, so 25
  // taps must give exactly 25 commands.
  options.change = [](settings::Settings& s) { s.shortcut_activation = settings::ShortcutActivation::toggle; };
  ServiceApp s(options);
  s.kit.script.stopped = {RecordingResult::too_short, {}, {}, {}, 0.2f};
  // The taps are sent without waiting in between, so events can pile up while earlier ones are
  // being handled.
  for (int i = 0; i < 25; ++i) s.tap(kVkF9);  // 50 events
  ASSERT_TRUE(s.wait_commands(25));
  std::vector<std::string> expected;
  // Even taps start and odd ones stop; with 25 taps the last one, number 24, is a start.
  for (int i = 0; i < 25; ++i) expected.push_back(i % 2 == 0 ? kStart : kStop);
  EXPECT_EQ(s.commands(), expected);
}

// ---------------------------------------------------------------- watchdog

// What identifies one listener generation: the three slots' ids.
std::vector<std::uint32_t> slot_ids(const ShortcutState& st) {
  // All three slots must be filled, since they are dereferenced unchecked.
  return {st.transcribe->id.value, st.undo->id.value, st.repeat->id.value};
}

TEST(ShortcutWatchdog, RebuildsAfter30sThenEvery60s) {
  ServiceApp s;
  // The time may be advanced only once the watchdog sleeps; moving it earlier could miss the sleep
  // that this step is meant to end.
  ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
  EXPECT_EQ(s.sleeper.requested(), (std::vector<platform::clock::Duration>{std::chrono::seconds(30)}));
  const int installs = s.kit.input->keyboard_installs();
  ShortcutState generation;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const void* previous = s.listener_identity();
    s.sleeper.advance(round == 1 ? std::chrono::seconds(30) : std::chrono::seconds(60));
    // The next sleep request is the sign that the watchdog has finished its step. The list grows
    // from {30} to {30, 60} after round 1 and to {30, 60, 60} after round 2.
    ASSERT_TRUE(eventually([&] { return s.sleeper.requested().size() == std::size_t(round) + 1; }));
    EXPECT_EQ(s.sleeper.requested().back(), std::chrono::seconds(60));
    ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
    generation = s.state();
    EXPECT_NE(s.listener_identity(), previous);
    EXPECT_EQ(s.kit.input->keyboard_installs(), installs + round);
    // The old listener is stopped: only the new one's two hooks are live.
    EXPECT_EQ(s.kit.input->live_hooks(), 2u);
    // The ids in the state must belong to the new listener. Slots left with ids of the old one
    // would no longer lead to their actions.
    EXPECT_EQ(classify_hotkey(s.record(), generation.undo->id), ShortcutAction::undo);
    EXPECT_EQ(classify_hotkey(s.record(), generation.repeat->id), ShortcutAction::repeat);
    EXPECT_EQ(s.registered(), (std::set<std::string>{"f9", "ctrl+alt+z", "ctrl+alt+y"}));
  }
  // The new listener delivers.
  s.tap(kVkF9);
  EXPECT_TRUE(s.wait_commands(1));
}

TEST(ShortcutWatchdog, NoRebuildWhileSomethingRuns) {
  // Each entry sets one busy condition by itself, so every condition is shown to be enough to hold
  // the rebuild back.
  const std::vector<std::pair<const char*, std::function<void(ServiceApp&)>>> busy{
      {"recording",
       [](ServiceApp& s) {
         std::lock_guard lock(s.record().state_mutex);
         // Only the flag is set; no key was pressed and no audio was started.
         s.record().state.activation.recording = true;
       }},
      {"cancel key armed (a recognition runs)",
       [](ServiceApp& s) {
         std::lock_guard lock(s.record().state_mutex);
         // Called with the state mutex held, as it changes the state passed to it. The recording
         // flag stays false here, so the armed key alone has to block the rebuild.
         register_cancel_hotkey(s.record(), s.record().state);
       }},
      {"capturing", [](ServiceApp& s) { s.record().capturing.store(true); }},
  };
  for (const auto& [name, make_busy] : busy) {
    SCOPED_TRACE(name);
    ServiceApp s;
    make_busy(s);
    const void* before = s.listener_identity();
    const int installs = s.kit.input->keyboard_installs();
    ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
    s.sleeper.advance(std::chrono::seconds(30));
    // Without waiting for the second sleep request, the checks below could pass simply because the
    // watchdog had not decided yet.
    ASSERT_TRUE(eventually([&] { return s.sleeper.requested().size() == 2; }));
    EXPECT_EQ(s.listener_identity(), before);
    EXPECT_EQ(s.kit.input->keyboard_installs(), installs);
    // Ends the capture that the last entry began; for the others the flag is already down.
    s.record().capturing.store(false);
  }
}

// A rebuild takes the old listener's host over, so a new listener can only
// fail to start where there is no host to take: the old one lost its
// display. A host that cannot be made then keeps the old listener and its
// ids; once one can be made again, the next step brings the hotkeys back.
// (That a successor of a healthy listener cannot fail its install on the
// host it takes over is shown on the X11 host itself, in x11_test.cpp:
// ShortcutX11Handover.ASuccessorsHookInstallOnAHandedOverHostAsksTheServerNothing.)
TEST(ShortcutWatchdog, AFailingNewListenerKeepsTheOldOne) {
  ServiceApp s;
  const void* before = s.listener_identity();
  const auto ids = slot_ids(s.state());
  // Set before the host is told to quit, so there is no moment at which a replacement could be
  // made.
  s.kit.input->fail_keyboard_install("display gone", 1);
  s.kit.input->request({.quit = true});
  // The watchdog may be woken only after the old listener is seen as closed, because a host that
  // still runs could be taken over and the rebuild would succeed. Waiting for Closed in particular
  // keeps another polling result from ending the wait early.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(s.record().listener_mutex);
    auto polled = tolvo_keys::poll_hotkey_event(*s.record().listener);
    return !polled && polled.error() == platform::channel::RecvError::Closed;
  }));
  ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
  ::testing::internal::CaptureStderr();
  s.sleeper.advance(std::chrono::seconds(30));
  ASSERT_TRUE(eventually([&] { return s.sleeper.requested().size() == 2; }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Searched for, not compared whole, so other output on stderr in the meantime does not matter.
  EXPECT_NE(err.find("shortcuts watchdog: Не удалось перезапустить перехват клавиш: Platform error: display gone\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.listener_identity(), before);
  EXPECT_EQ(slot_ids(s.state()), ids);
  // A failed rebuild is only written to stderr; the user-facing status stays clear.
  EXPECT_EQ(s.service->shortcut_status(), std::nullopt);

  s.kit.input->fail_keyboard_install("", -1);
  ASSERT_TRUE(s.sleeper.wait_for_sleepers(1));
  // After a failed step the watchdog sleeps 60 seconds, as after a successful one, so this is the
  // next moment at which it tries.
  s.sleeper.advance(std::chrono::seconds(60));
  ASSERT_TRUE(eventually([&] { return s.sleeper.requested().size() == 3; }));
  EXPECT_NE(s.listener_identity(), before);
  s.tap(kVkF9);
  EXPECT_TRUE(s.wait_commands(1));
}

// ------------------------------------------------------ settings write path

class ShortcutSettingsWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    shell = std::make_shared<settings::testing::RecordingShell>();
    // The state is registered on the application's main thread. The shell and the service are
    // registered under explicitly named types, and the rebinding made from the service is what
    // lets a settings write reach the hotkeys.
    s.kit.running->on_main([&] {
      s.kit.app().register_state<settings::ShellEffects>(shell);
      s.kit.app().register_state<vocarin::ShortcutService>(s.service);
      s.kit.app().register_state(hotkey_rebinding(s.service));
    });
  }
  // The value is JSON text, so a number is passed as "55" and the bindings as an object.
  std::expected<settings::Settings, std::string> update(std::string_view key, std::string_view value) {
    return settings::update_setting_impl(s.kit.app(), *s.kit.store, key, value);
  }
  fs::path path() { return s.kit.folder.path() / "settings.json"; }
  // Reads the raw bytes, so that two states of the file can be compared exactly. A file that
  // cannot be opened gives an empty string.
  std::string file() {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  ServiceApp s;
  std::shared_ptr<settings::testing::RecordingShell> shell;
};

TEST_F(ShortcutSettingsWrite, ARefusedCombinationKeepsTheFileAndTheHotkeys) {
  // Makes sure a settings file exists first; otherwise the comparison below could be between two
  // empty strings.
  ASSERT_TRUE(update("typing_wpm", "55"));
  const std::string stored = file();
  const auto ids = slot_ids(s.state());
  // Names only the transcribe key. The refusal has to come before anything is written or
  // registered.
  auto refused = update("bindings", R"({"transcribe":" alt+f4 "})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Сочетание «alt+f4» зарезервировано Windows");
  EXPECT_EQ(file(), stored);
  EXPECT_EQ(slot_ids(s.state()), ids);
  EXPECT_EQ(s.registered(), (std::set<std::string>{"f9", "ctrl+alt+z", "ctrl+alt+y"}));
  EXPECT_EQ(s.kit.store->current().bindings, ShortcutBindings::defaults());
}

TEST_F(ShortcutSettingsWrite, AFailingSaveRestoresThePreviousBindingsAlsoAfterASwap) {
  const std::string swapped = R"({"transcribe":"F9","cancel":"Escape","undo":"ctrl+alt+y","repeat":"ctrl+alt+z"})";
  ASSERT_TRUE(update("bindings", swapped));
  const ShortcutState after_swap = s.state();
  EXPECT_EQ(tolvo_keys::format_hotkey(after_swap.undo->hotkey), "ctrl+alt+y");

  // The save fails: a folder stands where the file goes.
  fs::remove(path());
  // Creates the folder together with an entry in it, so it does not count as empty and cannot
  // simply be removed to make room for the file.
  fs::create_directories(path() / "in-the-way");
  // The keys change before the save is tried, so its failure means taking them back: undo had
  // moved to ctrl+alt+z and repeat to F6, and both must return to the swapped pair without F6
  // staying registered.
  auto failed = update("bindings", R"({"transcribe":"F9","cancel":"Escape","undo":"ctrl+alt+z","repeat":"F6"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::strerror(EISDIR));
  const ShortcutState restored = s.state();
  // Transcribe was not changed, so its id must survive. For the other two only the hotkeys are
  // compared here, as repeat's old key had to be given up for F6 and may come back under a new id.
  EXPECT_EQ(restored.transcribe->id, after_swap.transcribe->id);
  EXPECT_EQ(tolvo_keys::format_hotkey(restored.undo->hotkey), "ctrl+alt+y");
  EXPECT_EQ(tolvo_keys::format_hotkey(restored.repeat->hotkey), "ctrl+alt+z");
  EXPECT_EQ(s.registered(), (std::set<std::string>{"f9", "ctrl+alt+z", "ctrl+alt+y"}));
  EXPECT_EQ(s.service->shortcut_status(), std::nullopt);

  // The swap back and its restore both take the registrations over, so
  // both slots end with the ids they had.
  const ShortcutState before_swap_back = s.state();
  auto swap_back = update("bindings", R"({"transcribe":"F9","cancel":"Escape","undo":"ctrl+alt+z","repeat":"ctrl+alt+y"})");
  ASSERT_FALSE(swap_back);
  const ShortcutState again = s.state();
  // With undo on y and repeat on z, the swap exchanges the two ids and the restore exchanges them
  // back, so the list is the same as before.
  EXPECT_EQ(slot_ids(again), slot_ids(before_swap_back));
  EXPECT_EQ(tolvo_keys::format_hotkey(again.undo->hotkey), "ctrl+alt+y");
}

}  // namespace
