// Undo and repeat of the last insertion, and the shortcut action's body.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kit/desktop/running_app.hpp"
#include "paste/insert.hpp"
#include "paste/tests/paste_rig.hpp"
#include "paste/undo.hpp"
#include "settings/store.hpp"
#include "store/tests/db_kit.hpp"

namespace vocarin::paste::testing {
namespace {

using namespace std::chrono_literals;
namespace in = platform::input;
using Chords = std::vector<std::vector<std::uint16_t>>;
// Expected chords, with the keys in the order they are pressed.
const std::vector<std::uint16_t> kCtrlZ = {in::VK_CONTROL, in::VK_Z}, kCtrlV = {in::VK_CONTROL, in::VK_V};

TEST(PasteUndo, OnceOnlyAndOnlyInTheWindowThatGotTheText) {
  Rig rig;
  PasteStateImpl state(rig.sys());
  EXPECT_EQ(undo_last_insertion(state).error(), kNothingToUndo);
  // No window is passed: the state takes the one in front, which is kTarget in a new rig.
  state.remember_last_insertion("текст");

  rig.focus->set_foreground(kOther);
  // A refusal does not use up the undo; it works once the right window is back in front.
  EXPECT_EQ(undo_last_insertion(state).error(), kOtherWindow);
  rig.focus->set_foreground(kTarget);
  ASSERT_TRUE(undo_last_insertion(state));
  EXPECT_EQ(rig.chords(), Chords{kCtrlZ});
  EXPECT_EQ(undo_last_insertion(state).error(), kAlreadyUndone);
  // The second undo was refused before any key was sent.
  EXPECT_EQ(rig.chords().size(), 1u);
}

TEST(PasteUndo, TwoMinutesExactlyStillCount) {
  // The limit is compared with ">", so an age of 120 s passes and 121 s is too late.
  for (auto [after, ok] : {std::pair{120s, true}, std::pair{121s, false}}) {
    Rig rig;
    FrozenClock frozen;
    PasteSystem sys = rig.sys();
    // The age must be exact, so time stands still except for the advance below. The clock is set
    // before the state is built from this system.
    sys.clock = &frozen;
    PasteStateImpl state(sys);
    state.remember_last_insertion("текст");
    frozen.advance(after);
    if (ok) {
      EXPECT_TRUE(undo_last_insertion(state));
    } else {
      EXPECT_EQ(undo_last_insertion(state).error(), kUndoTooLate);
    }
  }
}

TEST(PasteUndo, AFailedChordLeavesTheInsertionUndoable) {
  Rig rig;
  PasteStateImpl state(rig.sys());
  state.remember_last_insertion("текст");
  // The chord is refused here. The insertion is marked undone only after a successful send, so the
  // second undo still finds it open.
  rig.keys->insert_short_by(1);
  EXPECT_EQ(undo_last_insertion(state).error(), kKeysRefused);
  rig.keys->insert_short_by(0);
  EXPECT_TRUE(undo_last_insertion(state));
}

// The text is in the window while the paste still settles and the
// clipboard is given back: an undo pressed then must undo this insertion
// once, not mark the one before it undone and leave this one undoable.
TEST(PasteUndo, AnUndoDuringAnInsertionActsOnThatInsertion) {
  Rig rig;
  // Sleeping threads stay in this sleeper until the test advances it, which stops the insertion at
  // a known point.
  platform::clock::TestSleeper held(rig.clock, true);
  PasteSystem sys = rig.sys();
  sys.sleeper = &held;
  PasteStateImpl state(sys);
  state.remember_last_insertion("первое ");
  const auto s = settings::Settings::defaults();
  std::atomic<bool> inserted{false};
  std::thread inserting([&] {
    EXPECT_TRUE(insert_transcript(state, "второе", s, [] { return true; }));
    inserted = true;
  });
  ASSERT_TRUE(held.wait_for_sleepers(1));  // ctrl+v is out, the paste settles
  auto undo = std::async(std::launch::async, [&] { return undo_last_insertion(state); });
  // Real time for the undo thread to reach its wait. If it started only after the insertion had
  // ended, the overlap would not be tested.
  std::this_thread::sleep_for(50ms);
  // Time moves in steps until the insertion is done, so the test need not know how many pauses it
  // makes. The short real sleep lets the other thread run.
  while (!inserted) {
    held.advance(100ms);
    std::this_thread::sleep_for(1ms);
  }
  inserting.join();
  EXPECT_TRUE(undo.get());
  // The undo waited: its Ctrl+Z comes after the paste, and there is only one.
  EXPECT_EQ(rig.chords(), (Chords{kCtrlV, kCtrlZ}));
  EXPECT_EQ(undo_last_insertion(state).error(), kAlreadyUndone);
  state.with_last_insertion([](const std::optional<LastInsertion>& last) { EXPECT_EQ(last->text, "второе"); });
}

TEST(PasteRepeat, AfterAnUndoTheTextGoesInAgainAndCanBeUndoneAgain) {
  Rig rig;
  PasteStateImpl state(rig.sys());
  auto s = settings::Settings::defaults();
  EXPECT_EQ(repeat_last_insertion(state, s).error(), kNothingToRepeat);

  s.append_trailing_space = true;  // no second space on a repeat
  state.remember_last_insertion("текст ");
  ASSERT_TRUE(undo_last_insertion(state));
  // The repeat pastes through the clipboard, so this text must be back afterwards.
  rig.clip->put_text(u"старое");
  rig.focus->set_foreground(kOther);  // repeat goes where the user is now
  ASSERT_TRUE(repeat_last_insertion(state, s));
  EXPECT_EQ(rig.chords(), (Chords{kCtrlZ, kCtrlV}));
  EXPECT_EQ(rig.clipboard_text(), "старое");
  // A repeat replaces the record: the same text, the window it went to now, and no longer undone.
  state.with_last_insertion([&](const std::optional<LastInsertion>& last) {
    EXPECT_EQ(last->text, "текст ");
    EXPECT_EQ(last->window, kOther);
    EXPECT_FALSE(last->undone);
  });
  ASSERT_TRUE(undo_last_insertion(state));

  // With the method `none` a repeat is remembered all the same.
  s.paste_method = settings::PasteMethod::none;
  ASSERT_TRUE(repeat_last_insertion(state, s));
  EXPECT_TRUE(undo_last_insertion(state));
}

// Keeps the messages and ignores the other calls. The lock covers messages shown from another
// thread.
class RecordingOverlay final : public Overlay {
 public:
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {}
  void overlay_settle(const desktop::AppHandle&) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string text) override {
    std::lock_guard lock(mutex);
    messages.push_back(std::move(text));
  }
  void overlay_show_recording(const desktop::AppHandle&) override {}
  std::mutex mutex;
  std::vector<std::string> messages;
};

TEST(PasteShortcutAction, FailuresAreShownInTheOverlay) {
  Rig rig;
  auto state = std::make_shared<PasteStateImpl>(rig.sys());
  auto overlay = std::make_shared<RecordingOverlay>();
  store::testing::TempDir dir;
  // The settings file lies in a temporary directory, apart from the user's own settings.
  auto store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(dir.path() / "settings.json"));
  testkit::RunningApp::Options options;
  options.setup = [&](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    // Registered under the interface types, because the shortcut action looks the states up by
    // those.
    app.register_state<PasteState>(state);
    app.register_state<Overlay>(overlay);
    app.register_state(store);
    return {};
  };
  testkit::RunningApp running(std::move(options));
  // false is undo, true is repeat. The function runs in the calling thread, so its message is
  // there as soon as it returns.
  shortcut_action_thread(running.app(), false);
  shortcut_action_thread(running.app(), true);
  EXPECT_EQ(overlay->messages, (std::vector<std::string>{std::string(kNothingToUndo), std::string(kNothingToRepeat)}));

  state->remember_last_insertion("текст");
  shortcut_action_thread(running.app(), false);
  shortcut_action_thread(running.app(), true);
  EXPECT_EQ(overlay->messages.size(), 2u);  // success changes nothing
  EXPECT_EQ(rig.chords(), (Chords{kCtrlZ, kCtrlV}));
}

}  // namespace
}  // namespace vocarin::paste::testing
