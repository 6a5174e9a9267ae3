// The cancel key: armed once per recording, its press while a recording or
// a recognition runs, disarming, a record without a listener, a refused
// registration.
#include <gtest/gtest.h>

#include "platform/input/fake/fake_host.hpp"
#include "shortcuts/activation.hpp"
#include "shortcuts/dictation.hpp"
#include "shortcuts/state.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using tolvo_keys::HotkeyState;

// Parsed once and shared by the tests: the same value is registered, looked up in the blocking set
// and formatted into the expected message.
const tolvo_keys::Hotkey kEscape = *tolvo_keys::parse_hotkey("Escape");

// One shortcut record over a fake input host for each test. The dictation state is shared by the
// whole process, so it is reset on both ends; otherwise a busy flag set by one test would leak
// into the next.
struct Fixture {
  explicit Fixture(bool with_listener = true) {
    reset_dictation_for_tests();
    std::optional<tolvo_keys::HotkeyManager> listener;
    if (with_listener) {
      auto made = tolvo_keys::spawn_listener(platform::input::fake::factory(input));
      EXPECT_TRUE(made.has_value());
      if (made) listener.emplace(std::move(*made));
    }
    record = std::make_shared<ShortcutRecord>(std::move(listener), kEscape);
  }
  ~Fixture() { reset_dictation_for_tests(); }

  // register_cancel_hotkey is called with state_mutex held, as it changes the state passed to it.
  void arm() {
    std::lock_guard lock(record->state_mutex);
    register_cancel_hotkey(*record, record->state);
  }
  // Returns a copy, so that a test can compare it after the lock is gone.
  CancelRegistration cancel() {
    std::lock_guard lock(record->state_mutex);
    return record->state.cancel;
  }
  // Takes the blocking set's own mutex and not state_mutex, so it may be called while a test holds
  // the latter.
  bool escape_swallowed() {
    if (!record->listener) return false;
    auto& blocking = *record->listener->blocking_set();
    std::lock_guard lock(blocking.mutex);
    return blocking.hotkeys.contains(kEscape);
  }
  // Goes straight to the key-to-command mapping; no key event passes through the fake input.
  std::optional<RecordingCommand> press(tolvo_keys::HotkeyId id, HotkeyState state = HotkeyState::Pressed) {
    return transcribe_key_command(*record, id, state, 300, settings::ShortcutActivation::hold_or_toggle);
  }
  void set_recording(bool on) {
    std::lock_guard lock(record->state_mutex);
    record->state.activation.recording = on;
    record->state.activation.latched = on;
  }

  // Declared before the record, so it is destroyed after the record and its listener.
  std::shared_ptr<platform::input::fake::FakeInput> input = std::make_shared<platform::input::fake::FakeInput>();
  std::shared_ptr<ShortcutRecord> record;
};

TEST(ShortcutStateCancelKey, ArmedOnceEvenWhenAskedTwice) {
  Fixture f;
  testing::internal::CaptureStderr();
  f.arm();
  const auto first = f.cancel();
  // A second real registration would be refused as a duplicate and printed, so the empty stderr
  // and the unchanged id show that the first one was kept.
  f.arm();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(first.registered);
  EXPECT_EQ(f.cancel().id, first.id);
  EXPECT_TRUE(f.escape_swallowed());
}

TEST(ShortcutStateCancelKey, PressCancelsARecordingOrARecognition) {
  // Exactly one of the two conditions holds in each round: false gives a recording with the busy
  // flag clear, true the reverse.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "recognition" : "recording");
    Fixture f;
    f.set_recording(!busy);
    dictation_busy().store(busy);
    f.arm();
    const auto id = f.cancel().id;
    // A release is not a cancel.
    EXPECT_EQ(f.press(id, HotkeyState::Released), std::nullopt);
    EXPECT_EQ(f.press(id), RecordingCommand::cancel);
    // From here on cancel() must not be called: it would lock state_mutex again on the same
    // thread.
    std::lock_guard lock(f.record->state_mutex);
    EXPECT_FALSE(f.record->state.activation.recording);
    EXPECT_FALSE(f.record->state.activation.latched);
    EXPECT_FALSE(f.record->state.cancel.registered);
    EXPECT_FALSE(f.escape_swallowed());
  }
}

TEST(ShortcutStateCancelKey, PressWithNeitherRunningIsNothing) {
  Fixture f;
  f.arm();
  const auto id = f.cancel().id;
  EXPECT_EQ(f.press(id), std::nullopt);
  // An id that is not the cancel key's is nothing too.
  f.set_recording(true);
  // A recording is on now, so only the foreign id can be the reason for getting no command.
  EXPECT_EQ(f.press(tolvo_keys::HotkeyId{id.value + 100}), std::nullopt);
  EXPECT_TRUE(f.cancel().registered);
}

TEST(ShortcutStateCancelKey, DisarmKeepsItWhileRecording) {
  Fixture f;
  f.set_recording(true);
  f.arm();
  // The recording flag alone holds the key here; the same call unregisters it once the flag is
  // cleared below.
  disarm_cancel_shortcut(*f.record);
  EXPECT_TRUE(f.cancel().registered);
  EXPECT_TRUE(f.escape_swallowed());
  f.set_recording(false);
  disarm_cancel_shortcut(*f.record);
  EXPECT_FALSE(f.cancel().registered);
  EXPECT_FALSE(f.escape_swallowed());
  // Again: nothing left to unregister, nothing printed.
  testing::internal::CaptureStderr();
  disarm_cancel_shortcut(*f.record);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ShortcutStateCancelKey, WithoutAListenerNothingHappens) {
  Fixture f(false);
  EXPECT_FALSE(f.record->has_listener());
  f.arm();
  EXPECT_FALSE(f.cancel().registered);
  f.set_recording(false);
  disarm_cancel_shortcut(*f.record);
  EXPECT_FALSE(f.cancel().registered);
}

TEST(ShortcutStateCancelKey, RefusedRegistrationIsPrinted) {
  Fixture f;
  // Something else holds Escape already.
  const auto taken = tolvo_keys::register_hotkey(*f.record->listener, kEscape);
  // An assert, since the id is dereferenced for the expected message.
  ASSERT_TRUE(taken.has_value());
  testing::internal::CaptureStderr();
  f.arm();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cancel shortcut: Hotkey already registered: " + tolvo_keys::display_hotkey(kEscape) + " (id: " +
                tolvo_keys::to_string(*taken) + ")\n");
  EXPECT_FALSE(f.cancel().registered);
}

}  // namespace
