// The activation logic: one table of key sequences with the outcome of each
// step in the three modes, and the transcribe key and the tray item over a
// record whose clock the test advances.
#include <gtest/gtest.h>

#include "shortcut_kit.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;
using namespace vocarin::shortcuts::testing;
using tolvo_keys::HotkeyState;
using Mode = settings::ShortcutActivation;
using O = ActivationOutcome;

struct Event {
  HotkeyState key;
  std::int64_t at_ms;
};
constexpr HotkeyState P = HotkeyState::Pressed, R = HotkeyState::Released;

struct Row {
  const char* name;
  Mode mode;
  std::vector<Event> events;
  std::vector<O> outcomes;
};

TEST(ActivationStep, SequencesInTheThreeModes) {
  const std::vector<Row> rows{
      {"hold_or_toggle: a 299 ms tap latches, the next press stops, its release does nothing",
       Mode::hold_or_toggle, {{P, 0}, {R, 299}, {P, 1000}, {R, 1100}}, {O::start, O::nothing, O::stop, O::nothing}},
      {"hold_or_toggle: held 300 ms stops on release", Mode::hold_or_toggle, {{P, 0}, {R, 300}},
       {O::start, O::stop}},
      {"hold_or_toggle: a press while held and not latched does nothing", Mode::hold_or_toggle,
       {{P, 0}, {P, 100}, {P, 200}, {R, 900}}, {O::start, O::nothing, O::nothing, O::stop}},
      {"hold_or_toggle: a clock reading before the press counts as 0 and latches", Mode::hold_or_toggle,
       {{P, 5000}, {R, 4000}, {P, 6000}}, {O::start, O::nothing, O::stop}},
      {"push_to_talk: repeats do nothing, the release stops", Mode::push_to_talk, {{P, 0}, {P, 30}, {P, 60}, {R, 90}},
       {O::start, O::nothing, O::nothing, O::stop}},
      {"push_to_talk: a short tap still stops", Mode::push_to_talk, {{P, 0}, {R, 10}, {R, 20}},
       {O::start, O::stop, O::nothing}},
      {"toggle: the release does nothing, the next press stops", Mode::toggle,
       {{P, 0}, {R, 5000}, {P, 6000}, {R, 6100}},
       {O::start, O::nothing, O::stop, O::nothing}},
      {"toggle: repeats never stop", Mode::toggle, {{P, 0}, {P, 50}, {P, 100}, {R, 150}},
       {O::start, O::nothing, O::nothing, O::nothing}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ActivationState state;
    std::vector<O> got;
    for (const auto& e : row.events) {
      const auto at = platform::clock::Instant::from_nanos(e.at_ms * 1'000'000);
      got.push_back(activation_step(state, e.key, at, row.mode, 300));
    }
    EXPECT_EQ(got, row.outcomes);
  }
  // A release without a press does nothing in every mode.
  for (Mode mode : {Mode::hold_or_toggle, Mode::toggle, Mode::push_to_talk}) {
    ActivationState state;
    EXPECT_EQ(activation_step(state, R, platform::clock::Instant::from_nanos(0), mode, 300), O::nothing);
    EXPECT_FALSE(state.recording);
  }
}

TEST(ActivationStep, EveryStopClearsTheState) {
  ActivationState state;
  const auto t = [](std::int64_t ms) { return platform::clock::Instant::from_nanos(ms * 1'000'000); };
  ASSERT_EQ(activation_step(state, P, t(0), Mode::hold_or_toggle, 300), O::start);
  ASSERT_EQ(activation_step(state, R, t(10), Mode::hold_or_toggle, 300), O::nothing);
  EXPECT_TRUE(state.latched);
  ASSERT_EQ(activation_step(state, P, t(20), Mode::hold_or_toggle, 300), O::stop);
  EXPECT_FALSE(state.recording);
  EXPECT_FALSE(state.latched);
  EXPECT_FALSE(state.press_time.has_value());
  EXPECT_TRUE(state.key_held);
}

// The transcribe key through the record, on its test clock, against the
// recording command's fakes.
TEST(ActivationKey, ThresholdOnTheRecordClock) {
  for (int held_ms : {299, 300}) {
    SCOPED_TRACE(held_ms);
    ShortcutApp kit;
    EXPECT_EQ(kit.key(P), RecordingCommand::start);
    EXPECT_TRUE(kit.cancel_registered());
    kit.clock.advance(std::chrono::milliseconds(held_ms));
    if (held_ms == 299) {
      EXPECT_EQ(kit.key(R), std::nullopt);
      EXPECT_TRUE(kit.activation().latched);
      EXPECT_EQ(kit.key(P), RecordingCommand::stop);
    } else {
      EXPECT_EQ(kit.key(R), RecordingCommand::stop);
    }
    kit.wait_idle();
  }
}

// The loop that reads the keys runs each command before it takes the next
// event: a start that takes longer than the threshold must not turn the
// tap's release, seen meanwhile, into a stop.
TEST(ActivationKey, AReleaseReadLateCountsAtTheTimeTheKeyWasSeen) {
  ShortcutApp kit;
  const auto pressed = kit.clock.now();
  ASSERT_EQ(transcribe_key_command(*kit.record, kit.transcribe_id(), P, 300, Mode::hold_or_toggle, pressed),
            RecordingCommand::start);
  kit.clock.advance(std::chrono::milliseconds(900));  // the start ran long
  EXPECT_EQ(transcribe_key_command(*kit.record, kit.transcribe_id(), R, 300, Mode::hold_or_toggle,
                                   pressed + std::chrono::milliseconds(80)),
            std::nullopt);
  EXPECT_TRUE(kit.activation().latched);
  EXPECT_TRUE(kit.cancel_registered());
}

TEST(ActivationTray, TogglesInEveryModeAndYieldsToAHeldKey) {
  for (Mode mode : {Mode::hold_or_toggle, Mode::toggle, Mode::push_to_talk}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ShortcutApp kit({}, [mode](settings::Settings& s) { s.shortcut_activation = mode; });
    kit.tray();
    EXPECT_TRUE(kit.activation().recording);
    EXPECT_TRUE(kit.cancel_registered());
    EXPECT_EQ(kit.log.count("start_recording"), 1u);
    kit.tray();
    EXPECT_FALSE(kit.activation().recording);
    EXPECT_EQ(kit.log.count("stop_and_classify"), 1u);
    kit.wait_idle();
  }

  // While the real key is held the tray does nothing; the key's release
  // after it does nothing either.
  ShortcutApp kit;
  kit.script.stopped = {RecordingResult::too_short, {}, {}, {}, 0.1f};
  ASSERT_EQ(kit.key(P), RecordingCommand::start);
  kit.log.clear();
  kit.tray();
  EXPECT_TRUE(kit.activation().recording);
  EXPECT_FALSE(kit.activation().key_held);
  EXPECT_EQ(kit.log.with_prefix("recording-command-event").size(), 0u);
  kit.clock.advance(2s);
  EXPECT_EQ(kit.key(R), std::nullopt);
  EXPECT_TRUE(kit.activation().recording);
}

TEST(ActivationTray, KeyAfterATrayStartInHoldOrToggle) {
  for (int since_click_ms : {299, 300}) {
    SCOPED_TRACE(since_click_ms);
    ShortcutApp kit;
    kit.tray();
    ASSERT_TRUE(kit.activation().recording);
    // The press does nothing; the tray's press time counts as the press.
    EXPECT_EQ(kit.key(P), std::nullopt);
    kit.clock.advance(std::chrono::milliseconds(since_click_ms));
    if (since_click_ms == 299) {
      EXPECT_EQ(kit.key(R), std::nullopt);
      EXPECT_TRUE(kit.activation().latched);
      EXPECT_EQ(kit.key(P), RecordingCommand::stop);
    } else {
      EXPECT_EQ(kit.key(R), RecordingCommand::stop);
    }
    EXPECT_FALSE(kit.activation().recording);
    kit.wait_idle();
  }
}

}  // namespace
