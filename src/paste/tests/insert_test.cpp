// Insertion into the target window, as one table over paste method,
// clipboard handling, the clipboard's content and what happens meanwhile;
// then the paste state.
#include <gtest/gtest.h>

#include <functional>

#include "paste/insert.hpp"
#include "paste/state.hpp"
#include "paste/tests/paste_rig.hpp"

namespace vocarin::paste::testing {
namespace {

using namespace std::chrono_literals;
namespace cb = platform::clipboard;
namespace in = platform::input;
using settings::ClipboardHandling;
using settings::PasteMethod;
using Chords = std::vector<std::vector<std::uint16_t>>;

const std::vector<std::uint16_t> kCtrlV = {in::VK_CONTROL, in::VK_V};

// One row of the table. The fields after the text are expectations, and an empty optional is one
// too: no error, no text on the clipboard, nothing remembered.
struct Case {
  const char* name;
  // Runs after the target has been captured, so focus changes made here happen between the
  // recording's start and the insertion.
  std::function<void(Rig&, settings::Settings&)> arrange;
  std::string text;
  std::optional<std::string> error;          // none: success
  std::string typed;                         // typed as Unicode input
  Chords chords;                             // chords sent, in order
  std::optional<std::string> clipboard;      // the clipboard's text afterwards
  // Compared only when `clipboard` is empty; this tells an emptied clipboard from one that still
  // holds an image.
  std::vector<unsigned> formats;             // when no text is expected
  std::optional<std::string> remembered;     // the last insertion afterwards
};

void old_text(Rig& rig) { rig.clip->put_text(u"старое"); }
// A single format and no Unicode text, which save_clipboard reports as Other.
void image(Rig& rig) { rig.clip->put({8}); }

std::vector<Case> cases() {
  // A std::string, because the expected errors below are built by appending literals to it.
  const std::string refused(kKeysRefused);
  return {
      {"ctrl_v gives the old text back", [](Rig& r, auto&) { old_text(r); }, "привет", {}, "", {kCtrlV}, "старое", {},
       "привет"},
      {"an empty clipboard is emptied again", [](Rig&, auto&) {}, "привет", {}, "", {kCtrlV}, {}, {}, "привет"},
      {"ctrl_shift_v and shift_insert chords",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.paste_method = PasteMethod::shift_insert;
       },
       "a", {}, "", {{in::VK_SHIFT, in::VK_INSERT}}, "старое", {}, "a"},
      {"none with copy: on the clipboard, nothing sent, nothing remembered",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.paste_method = PasteMethod::none;
         s.clipboard_handling = ClipboardHandling::copy_to_clipboard;
       },
       "текст", {}, "", {}, "текст", {}, {}},
      {"none without copy touches nothing",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.paste_method = PasteMethod::none;
       },
       "текст", {}, "", {}, "старое", {}, {}},
      {"an image with dont_modify: typed, the image kept", [](Rig& r, auto&) { image(r); }, "текст", {}, "текст", {},
       {}, {8}, "текст"},
      {"an image with copy_to_clipboard: pasted, the text stays",
       [](Rig& r, settings::Settings& s) {
         image(r);
         s.clipboard_handling = ClipboardHandling::copy_to_clipboard;
       },
       "текст", {}, "", {kCtrlV}, "текст", {}, "текст"},
      {"a foreign write during the settle is left alone",
       [](Rig& r, auto&) {
         old_text(r);
         // The second reading is the one after the settle.
         r.clip->at_sequence_read(2, [c = r.clip] { c->put_text(u"чужое"); });
       },
       "текст", {}, "", {kCtrlV}, "чужое", {}, "текст"},
      {"direct typing",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.paste_method = PasteMethod::direct;
       },
       "я😀", {}, "я😀", {}, "старое", {}, "я😀"},
      {"direct typing refused: the text on the clipboard",
       [](Rig& r, settings::Settings& s) {
         s.paste_method = PasteMethod::direct;
         // The keyboard reports one record fewer than it was given, which send_records turns into
         // kKeysRefused. The fake still records the batch, so the row expects the typed text as
         // well as the error.
         r.keys->insert_short_by(1);
       },
       "текст", refused + ". Текст скопирован в буфер обмена", "текст", {}, "текст", {}, {}},
      {"direct typing refused and the copy too",
       [](Rig& r, settings::Settings& s) {
         s.paste_method = PasteMethod::direct;
         r.keys->insert_short_by(1);
         // lock_failed maps to the fixed kClipboardWriteFailed sentence, which is the tail of the
         // expected error. The clipboard was emptied before the failed write, so neither text nor
         // formats are expected.
         r.clip->fail_set(cb::SetResult::lock_failed);
       },
       "текст", refused + "; текст также не удалось скопировать: Не удалось записать в буфер обмена", "текст", {}, {},
       {}, {}},
      {"a refused paste chord leaves the text on the clipboard",
       [](Rig& r, auto&) {
         old_text(r);
         // Unlike after a successful paste, the old text is not given back: the dictated text has
         // to stay within the user's reach. Nothing is remembered, so undo and repeat do not act
         // on a paste that was refused.
         r.keys->insert_short_by(1);
       },
       "текст", refused, "", {kCtrlV}, "текст", {}, {}},
      {"a closed target: the text is copied",
       [](Rig& r, auto&) {
         old_text(r);
         // With another window in front, focus_target_window cannot return early; it goes on to
         // is_window, which fails for the removed target without any polling.
         r.focus->set_foreground(kOther);
         r.focus->remove_window(kTarget);
       },
       "текст", std::string(kTargetGoneCopied), "", {}, "текст", {}, {}},
      {"a closed target and a failed copy",
       [](Rig& r, auto&) {
         r.focus->remove_window(kTarget);
         // set_failed takes the other error path: the message carries the system's description
         // instead of the fixed sentence.
         r.clip->fail_set(cb::SetResult::set_failed);
       },
       "текст",
       "Окно ввода недоступно; текст также не удалось скопировать: Буфер обмена недоступен: Отказано в доступе. (5)",
       "", {}, {}, {}, {}},
      {"a focus switch while the modifiers are held",
       [](Rig& r, auto&) {
         old_text(r);
         // The held Ctrl makes wait_modifiers_released poll. The target passes the first focus
         // check, and only a later foreground check can notice the switch, before the clipboard's
         // old text is lost or a chord is sent.
         r.keys->hold(in::VK_CONTROL, 3);
         r.focus->switch_after(1, kOther);  // the first look sees the target in front
       },
       "текст", std::string(kForegroundChanged), "", {}, "старое", {}, {}},
      {"win_enter without experimental sends Enter",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.auto_submit = true;
         // Expects a bare Enter as a second chord, so the Windows key must not slip in while the
         // experimental features are off.
         s.auto_submit_key = settings::AutoSubmitKey::win_enter;
       },
       "a", {}, "", {kCtrlV, {in::VK_RETURN}}, "старое", {}, "a"},
      {"win_enter with experimental",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         s.auto_submit = true;
         s.experimental_enabled = true;
         // chords() compares key-down codes only, so the extended flag of the left Windows key is
         // not checked here.
         s.auto_submit_key = settings::AutoSubmitKey::win_enter;
       },
       "a", {}, "", {kCtrlV, {in::VK_LWIN, in::VK_RETURN}}, "старое", {}, "a"},
      {"ctrl_enter after direct typing",
       [](Rig&, settings::Settings& s) {
         s.paste_method = PasteMethod::direct;
         s.auto_submit = true;
         // The typed text is a batch of Unicode records, which chords() skips; only the submit
         // chord is left in the list.
         s.auto_submit_key = settings::AutoSubmitKey::ctrl_enter;
       },
       "a", {}, "a", {{in::VK_CONTROL, in::VK_RETURN}}, {}, {}, "a"},
      {"the trailing space goes into the remembered text",
       [](Rig&, settings::Settings& s) {
         s.paste_method = PasteMethod::direct;
         // Undo and repeat work on the remembered text, so it must hold the same five letters and
         // space that were typed.
         s.append_trailing_space = true;
       },
       "слово", {}, "слово ", {}, {}, {}, "слово "},
      {"an empty text does nothing",
       [](Rig& r, settings::Settings& s) {
         old_text(r);
         // The emptiness check has to come before the space is appended; otherwise a lone space
         // would be typed or pasted.
         s.append_trailing_space = true;
       },
       "", {}, "", {}, "старое", {}, {}},
  };
}

TEST(PasteInsert, EdgeCases) {
  for (const auto& c : cases()) {
    // A new rig and state for each row, so scripted failures and remembered text do not leak into
    // the next one.
    Rig rig;
    settings::Settings s = settings::Settings::defaults();
    PasteStateImpl state(rig.sys());
    state.capture_paste_target();  // the target is in front at recording start
    c.arrange(rig, s);
    const auto result = insert_transcript(state, c.text, s, [] { return true; });
    if (c.error) {
      EXPECT_FALSE(result) << c.name;
      if (!result) {
        EXPECT_EQ(result.error(), *c.error) << c.name;
      }
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
    EXPECT_EQ(rig.typed(), c.typed) << c.name;
    EXPECT_EQ(rig.chords(), c.chords) << c.name;
    EXPECT_EQ(rig.clipboard_text(), c.clipboard) << c.name;
    if (!c.clipboard) {
      EXPECT_EQ(rig.clip->formats(), c.formats) << c.name;
    }
    // Holds for the failing rows too: a clipboard left open would block other applications.
    EXPECT_FALSE(rig.clip->is_open()) << c.name;
    // The text is copied out while the lock is held, so nothing refers to the state's own string
    // afterwards.
    auto last = state.with_last_insertion([](const auto& l) { return l ? std::optional(l->text) : std::nullopt; });
    EXPECT_EQ(last, c.remembered) << c.name;
  }
}

// Counts the questions instead of timing the cancel: is_current answers true `answers_true` times
// and false from then on. With 2 the answers are true, true, false, so the insertion must ask at
// least three times before it sends its first key. Asking less often would let the chord through
// and fail the last round.
TEST(PasteInsert, ACancelStopsBeforeTheFirstInputAndBeforeThePasteChord) {
  for (int answers_true : {0, 1, 2}) {
    Rig rig;
    rig.clip->put_text(u"старое");
    int asked = 0;
    auto is_current = [&] { return asked++ < answers_true; };
    auto result = insert_text(rig.sys(), kTarget, "текст", settings::Settings::defaults(), is_current);
    ASSERT_FALSE(result) << answers_true;
    EXPECT_EQ(result.error(), kInsertCancelled);
    EXPECT_TRUE(rig.keys->batches().empty()) << answers_true;
    EXPECT_EQ(rig.clipboard_text(), "старое") << answers_true;  // given back before the chord
  }
}

TEST(PasteInsert, FixedWaitsAndTheExtendedSettle) {
  // Nobody asked for the text within the settle: up to 750 ms more.
  Rig slow;
  slow.clip->put_text(u"старое");
  slow.clip->set_requests(0);
  auto s = settings::Settings::defaults();
  // Measured as a difference, so only sleeps of this insertion count.
  const auto before = slow.slept();
  ASSERT_TRUE(insert_text(slow.sys(), kTarget, "x", s, [] { return true; }));
  // A lower bound of 1000 ms in all: the plain settle plus the full extension, since no request
  // ever arrives.
  EXPECT_GE(slow.slept() - before, 250ms + 750ms);
  EXPECT_EQ(slow.clipboard_text(), "старое");

  Rig asked;
  // One request means the text has been fetched, so the settle is not extended.
  asked.clip->set_requests(1);
  s.auto_submit = true;
  ASSERT_TRUE(insert_text(asked.sys(), kTarget, "x", s, [] { return true; }));
  // An exact list, so it also proves that nothing else slept: the target is already in front, no
  // modifier is held and the clipboard opens at the first try. The 80 ms entry belongs to the
  // submit key, which the first half leaves off.
  EXPECT_EQ(asked.sleeper.requested(), (std::vector<platform::clock::Duration>{250ms, 80ms}));
}

TEST(PasteState, CaptureAndLastInsertion) {
  Rig rig;
  PasteStateImpl state(rig.sys());
  EXPECT_FALSE(state.has_last_insertion());
  EXPECT_EQ(state.target_window(), 0u);
  state.capture_paste_target();
  EXPECT_EQ(state.target_window(), kTarget);
  EXPECT_EQ(state.paste_target_title(), "Редактор");

  // window_title trims the blanks to an empty string, and the capture then has to replace the
  // earlier "Редактор" by no title rather than keep it.
  rig.focus->add_window(kOther, u"   ");  // a title of blanks is none
  rig.focus->set_foreground(kOther);
  state.capture_paste_target();
  EXPECT_EQ(state.paste_target().window, kOther);
  EXPECT_EQ(state.paste_target_title(), std::nullopt);

  state.remember_last_insertion("один");
  // Separates the two insertions in time: if the second one were remembered, the age checked below
  // would be 0 s instead of 5 s.
  rig.clock.advance(5s);
  // The method `none` keeps the earlier insertion for undo and repeat.
  auto none = settings::Settings::defaults();
  none.paste_method = PasteMethod::none;
  ASSERT_TRUE(insert_transcript(state, "два", none, [] { return true; }));
  // The lambda runs with last_mutex_ held, so it must not call has_last_insertion or another
  // method that takes this non-recursive mutex. ASSERT_TRUE leaves only the lambda, and it needs a
  // void return type for that.
  state.with_last_insertion([&](const std::optional<LastInsertion>& last) {
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "один");
    // kOther was in front when "один" was remembered; the captured target plays no part in this
    // field.
    EXPECT_EQ(last->window, kOther);
    EXPECT_FALSE(last->undone);
    // Dividing by 1s drops fractions, so only whole seconds are compared.
    EXPECT_EQ(rig.clock.now().saturating_since(last->time) / 1s, 5);
  });
}

}  // namespace
}  // namespace vocarin::paste::testing
