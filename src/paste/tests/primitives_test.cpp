// The clipboard and key-input primitives over scripted layers.
#include <gtest/gtest.h>

#include "paste/primitives.hpp"
#include "paste/tests/paste_rig.hpp"

namespace vocarin::paste::testing {
namespace {

using namespace std::chrono_literals;
namespace cb = platform::clipboard;
namespace in = platform::input;

TEST(PasteClipboard, HeldByAnotherProgramGivesBusyAfterThirtyTries) {
  Rig rig;
  // Thirty pauses of 10 ms make 300 ms, so the tries run out while the other program still has 200
  // ms to go.
  rig.clip->hold_open_until(rig.clock.now() + 500ms);
  auto sys = rig.sys();
  EXPECT_EQ(set_clipboard_text(sys, "текст").error(), kClipboardBusy);
  EXPECT_EQ(rig.sleeper.requested(), std::vector<platform::clock::Duration>(30, 10ms));
  // No try succeeded in opening the clipboard, and nothing was written to it.
  EXPECT_EQ(rig.clip->opens(), 0);
  EXPECT_FALSE(rig.clipboard_text());
}

TEST(PasteClipboard, SnapshotOfEachKindOfContent) {
  struct Case {
    const char* name;
    std::vector<unsigned> formats;
    std::u16string units;
    ClipboardSnapshot expected;
  };
  // The format list decides the kind, the units give the text. The locale and the two older text
  // formats do not count as extra content, because the system derives them from the text. Strings
  // with a zero unit are built with an explicit length, or they would end there. A lone surrogate
  // turns into U+FFFD, the bytes EF BF BD.
  const std::vector<Case> cases = {
      {"text only, up to its first zero unit", {cb::CF_UNICODETEXT}, std::u16string(u"ab\0cd", 5),
       {ClipboardSnapshot::Text{"ab"}}},
      {"text without terminator", {cb::CF_UNICODETEXT}, u"Привет", {ClipboardSnapshot::Text{"Привет"}}},
      {"text with its synthesised formats", {cb::CF_UNICODETEXT, cb::CF_LOCALE, cb::CF_TEXT, cb::CF_OEMTEXT},
       std::u16string(u"x\0", 2), {ClipboardSnapshot::Text{"x"}}},
      {"an unpaired surrogate", {cb::CF_UNICODETEXT}, std::u16string(u"a\xD800", 2),
       {ClipboardSnapshot::Text{"a\xEF\xBF\xBD"}}},
      {"text and an image", {cb::CF_UNICODETEXT, 8}, u"ab", {ClipboardSnapshot::Other{}}},
      {"rich text above 16", {cb::CF_UNICODETEXT, 0xC0A1}, u"ab", {ClipboardSnapshot::Other{}}},
      {"an image only", {2}, u"", {ClipboardSnapshot::Other{}}},
      {"nothing", {}, u"", {ClipboardSnapshot::Empty{}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.clip->put(c.formats, c.units);
    auto snapshot = save_clipboard(rig.sys());
    ASSERT_TRUE(snapshot) << c.name;
    EXPECT_EQ(*snapshot, c.expected) << c.name;
    // Holds for each kind of content: a clipboard left open would keep other programs out.
    EXPECT_FALSE(rig.clip->is_open()) << c.name;
  }
}

TEST(PasteClipboard, FailuresGiveTheirMessagesAndCloseTheClipboard) {
  const std::string unavailable = "Буфер обмена недоступен: Отказано в доступе. (5)";
  struct Case {
    cb::SetResult how;
    std::string message;
  };
  // Failing to allocate or to set gives the message with the system's error text; a failed lock
  // has a fixed message of its own.
  for (const auto& c : std::vector<Case>{{cb::SetResult::alloc_failed, unavailable},
                                         {cb::SetResult::lock_failed, std::string(kClipboardWriteFailed)},
                                         {cb::SetResult::set_failed, unavailable}}) {
    Rig rig;
    rig.clip->fail_set(c.how);
    EXPECT_EQ(set_clipboard_text(rig.sys(), "x").error(), c.message);
    EXPECT_FALSE(rig.clip->is_open());
  }
  Rig rig;
  // There has to be text on the clipboard, so that the snapshot gets as far as reading it.
  rig.clip->put_text(u"old");
  rig.clip->fail_read(cb::ReadFailure::lock_failed);
  EXPECT_EQ(save_clipboard(rig.sys()).error(), kClipboardReadFailed);
  rig.clip->fail_read(cb::ReadFailure::get_failed);
  EXPECT_EQ(save_clipboard(rig.sys()).error(), unavailable);
  // Setting text empties the clipboard first, so this one failure shows up in both calls below.
  rig.clip->fail_empty(true);
  EXPECT_EQ(clear_clipboard(rig.sys()).error(), unavailable);
  EXPECT_EQ(set_clipboard_text(rig.sys(), "x").error(), unavailable);
  EXPECT_FALSE(rig.clip->is_open());
}

TEST(PasteKeys, ChordRecordsGoDownInOrderAndUpInReverse) {
  Rig rig;
  ASSERT_TRUE(send_key_chord(rig.sys(), {in::VK_LWIN, in::VK_SHIFT, in::VK_INSERT}));
  const auto batches = rig.keys->batches();
  // The whole chord goes in one send, which keeps other input from getting between its keys.
  ASSERT_EQ(batches.size(), 1u);
  // In the third field a release is the press plus 2: Shift goes from 0 to 2, Win and Insert from
  // 1 to 3. The last key pressed is the first released.
  const std::vector<in::InputRecord> expected = {
      {in::VK_LWIN, 0, 1, in::INJECTED_TAG},  {in::VK_SHIFT, 0, 0, in::INJECTED_TAG},
      {in::VK_INSERT, 0, 1, in::INJECTED_TAG}, {in::VK_INSERT, 0, 3, in::INJECTED_TAG},
      {in::VK_SHIFT, 0, 2, in::INJECTED_TAG}, {in::VK_LWIN, 0, 3, in::INJECTED_TAG},
  };
  EXPECT_EQ(batches[0], expected);
}

TEST(PasteKeys, TextGoesAsUnitPairsInOneSendAndAShortCountFails) {
  Rig rig;
  ASSERT_TRUE(type_text_unicode(rig.sys(), "я\n😀"));
  const auto batches = rig.keys->batches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<in::InputRecord> expected;
  // The emoji is sent as its two surrogates, so the text has four units and gives eight records:
  // each unit is pressed (4) and released (6) before the next.
  for (std::uint16_t u : {0x044F, 0x000A, 0xD83D, 0xDE00}) {
    expected.push_back({0, u, 4, in::INJECTED_TAG});
    expected.push_back({0, u, 6, in::INJECTED_TAG});
  }
  EXPECT_EQ(batches[0], expected);

  // Even one record too few counts as a refusal. The setting stays on, so the chord below fails
  // too.
  rig.keys->insert_short_by(1);
  EXPECT_EQ(type_text_unicode(rig.sys(), "😀").error(), kKeysRefused);
  EXPECT_EQ(send_key_chord(rig.sys(), {in::VK_CONTROL, in::VK_V}).error(), kKeysRefused);
}

TEST(PasteKeys, ModifierWaitGivesUpAfterASecond) {
  Rig rig;
  // Held without a limit, so only the time limit can end the wait.
  rig.keys->hold(in::VK_RMENU);
  wait_modifiers_released(rig.sys());
  EXPECT_GE(rig.slept(), 1s);
  // The wait may run over by one pause between looks, no more.
  EXPECT_LE(rig.slept(), 1s + 20ms);

  Rig released;
  released.keys->hold(in::VK_LSHIFT, 3);  // let go after three looks
  wait_modifiers_released(released.sys());
  EXPECT_GT(released.slept(), 0ms);
  EXPECT_LT(released.slept(), 100ms);
}

TEST(PasteFocus, WindowThatNeverComesToTheFrontFailsAfter400ms) {
  Rig rig;
  rig.focus->set_foreground(kOther);
  // The window exists but never comes to the front, so the full time is used up.
  rig.focus->refuse_focus(kTarget);
  EXPECT_FALSE(focus_target_window(rig.sys(), kTarget));
  EXPECT_GE(rig.slept(), 400ms);
  EXPECT_LT(rig.slept(), 440ms);

  Rig ok;
  ok.focus->set_foreground(kOther);
  EXPECT_TRUE(focus_target_window(ok.sys(), kTarget));
  EXPECT_EQ(ok.sleeper.requested(), std::vector<platform::clock::Duration>{40ms});  // in front at the first look

  Rig gone;
  gone.focus->set_foreground(kOther);
  gone.focus->remove_window(kTarget);
  EXPECT_FALSE(focus_target_window(gone.sys(), kTarget));
  // The window is checked before anything is activated, so a vanished one costs no attempt.
  EXPECT_EQ(gone.focus->activations(), 0);
}

TEST(PasteFocus, TitleIsCutAt255UnitsAndTrimmed) {
  Rig rig;
  rig.focus->add_window(7, u"  Документ — Редактор \t");
  EXPECT_EQ(window_title(rig.sys(), 7), "Документ — Редактор");
  // 254 letters and an emoji make 256 units. The cut at 255 splits the emoji, and the half that is
  // left becomes U+FFFD.
  rig.focus->add_window(8, std::u16string(254, u'a') + u"😀");
  EXPECT_EQ(window_title(rig.sys(), 8), std::string(254, 'a') + "\xEF\xBF\xBD");
  // An unknown window gives an empty title, not an error.
  EXPECT_EQ(window_title(rig.sys(), 9), "");
}

}  // namespace
}  // namespace vocarin::paste::testing
