// The X11 clipboard, key-input and focus layers and whole insertions,
// against x-target clients on the test runner's display.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "product_providers.hpp"
#include "history/history.hpp"
#include "kit/desktop/private_display.hpp"
#include "lib/tests/app_kit.hpp"
#include "paste/insert.hpp"
#include "paste/primitives.hpp"
#include "paste/state.hpp"
#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"
#include "platform/unicode/utf16.hpp"
#include "x_target/x_target.hpp"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>


namespace vocarin::paste {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace in = platform::input;

// One set of layers for the whole binary, as in the program.
const PasteSystem& sys() {
  // Built on the first call and shared by the tests from then on, so clipboard content and the
  // injector's keycodes carry over from one test to the next. SetUp clears the clipboard for that
  // reason.
  static const PasteSystem s{platform::clipboard::make_x11_clipboard(), platform::input::make_x11_injector(),
                             platform::input::system_key_state(), platform::windows::focus::make_x11_focus()};
  return s;
}

// An event without an "event" field compares as an empty name and simply does not match.
bool is(const json& e, const char* name) { return e.value("event", "") == name; }

// The text a target received as key presses.
std::string typed(const testkit::XTarget& t) {
  // Joins the presses in the order they were recorded. Keys that give no character, such as
  // Control, add nothing. Presses from before the last clear() are not counted.
  std::string out;
  for (const auto& e : t.events({"key_press"})) out += e.value("char", "");
  return out;
}

// Callers that must tell a timeout from a paste check wait_for for null themselves; here the
// result is used directly.
json wait_paste(testkit::XTarget& t, std::chrono::milliseconds timeout = 5s) {
  return t.wait_for([](const json& e) { return is(e, "paste"); }, timeout);
}

// Asks the target to read CLIPBOARD (with the target type given).
json read_clipboard(testkit::XTarget& t, const std::string& target = "") {
  // Clearing comes first, or wait_paste could match a paste recorded earlier. It also drops the
  // recorded key presses, so typed() has to be checked before this is called.
  t.clear();
  t.command(target.empty() ? "paste" : "paste " + target);
  return wait_paste(t);
}

// Needs a real X display, and starts each test with an empty clipboard.
class PasteX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so sys() is not
    // built without a display.
    if (XOpenDisplay(nullptr) == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(clear_clipboard(sys()));
  }
  // Returns only after the client has reported ready and answered a sync. The checks are EXPECT
  // because ASSERT needs a function that returns void.
  std::unique_ptr<testkit::XTarget> target(std::vector<std::string> args) {
    auto t = std::make_unique<testkit::XTarget>(args);
    EXPECT_TRUE(t->ready());
    EXPECT_TRUE(t->sync());
    return t;
  }
  // Waits until the window is in front (the client focused itself).
  void wait_front(WindowHandle w) {
    // Looks up to 100 times, 20 ms apart, so about 2 s at most. A failed ASSERT below leaves only
    // this helper; the calling test goes on.
    for (int i = 0; i < 100 && sys().focus->foreground_window() != w; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(sys().focus->foreground_window(), w);
  }
};

// One text is offered in two target types, and the reader asks for each in turn.
TEST_F(PasteX11, SetTextIsPastedAsUtf8AndLatin1) {
  auto t = target({"--title", "reader"});
  ASSERT_TRUE(set_clipboard_text(sys(), "Grüße, мир"));
  auto utf8 = read_clipboard(*t);
  EXPECT_EQ(utf8.value("target", ""), "UTF8_STRING");
  EXPECT_EQ(utf8.value("text", ""), "Grüße, мир");
  auto latin1 = read_clipboard(*t, "STRING");
  EXPECT_EQ(latin1.value("target", ""), "STRING");
  // ü and ß exist in Latin-1 and survive; each of the three Cyrillic letters becomes one question
  // mark.
  EXPECT_EQ(latin1.value("text", ""), "Grüße, ???");
  // Our own text is our snapshot.
  EXPECT_EQ(save_clipboard(sys()), ClipboardSnapshot{ClipboardSnapshot::Text{"Grüße, мир"}});
}

// Only content that is text and nothing else gives a Text snapshot. Text next to an image counts
// as Other, since putting back the text alone would lose the image.
TEST_F(PasteX11, SnapshotsOfForeignOwners) {
  auto owner = target({"--title", "owner", "--no-focus"});
  struct Case {
    std::string command;
    ClipboardSnapshot expected;
  };
  for (const auto& c : std::vector<Case>{{"own text чужой текст", {ClipboardSnapshot::Text{"чужой текст"}}},
                                         {"own gtk из поля", {ClipboardSnapshot::Text{"из поля"}}},
                                         {"own image", {ClipboardSnapshot::Other{}}},
                                         {"own both текст", {ClipboardSnapshot::Other{}}}}) {
    // Without this the "owned" event of the previous case would end the wait below before the new
    // content is in place.
    owner->clear();
    owner->command(c.command);
    ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "owned"); }).is_null()) << c.command;
    EXPECT_EQ(save_clipboard(sys()), c.expected) << c.command;
  }
  // A clipboard without an owner is Empty, which differs from Other: there is nothing to lose by
  // replacing it.
  owner->command("disown");
  ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "disowned"); }).is_null());
  EXPECT_EQ(save_clipboard(sys()), ClipboardSnapshot{ClipboardSnapshot::Empty{}});

  // An owner that does not answer in time cannot be read, so cannot be
  // given back.
  owner->command("own text медленно");
  ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "owned"); }).is_null());
  owner->command("delay 800");
  // The sync ensures that the delay is in force before the snapshot asks the owner for its text.
  ASSERT_TRUE(owner->sync());
  EXPECT_EQ(save_clipboard(sys()), ClipboardSnapshot{ClipboardSnapshot::Other{}});
}

// The counter is compared with a start value, not with fixed numbers, because SetUp and earlier
// tests have already moved it in this process.
TEST_F(PasteX11, CounterMovesOnceForOurSetAndOnceForAForeignWrite) {
  auto owner = target({"--title", "owner", "--no-focus"});
  auto settled = [] {
    std::this_thread::sleep_for(200ms);  // every notification has arrived
    return sys().clipboard->sequence_number();
  };
  const auto start = settled();
  ASSERT_TRUE(set_clipboard_text(sys(), "наш"));
  EXPECT_EQ(settled(), start + 1);
  owner->command("own text чужой");
  ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "owned"); }).is_null());
  EXPECT_EQ(settled(), start + 2);
}

TEST_F(PasteX11, TypedTextArrivesExactly) {
  auto t = target({"--title", "typing"});
  // type_text_unicode takes no window: the keys go to whichever window has the focus, so the
  // target must be in front first.
  wait_front(t->window());
  // Covers Cyrillic, a character that takes two UTF-16 units, and a line break, which must arrive
  // as a character as well.
  const std::string text = "Съешь же ещё этих мягких французских булок 😀\n";
  ASSERT_TRUE(type_text_unicode(sys(), text));
  ASSERT_TRUE(t->sync());
  EXPECT_EQ(typed(*t), text);

  // More distinct characters than there are spare keycodes: in batches.
  std::u16string units;
  // Every ninth unit is a space. Odd i give 32 different Cyrillic letters (i = 1 gives U+0411),
  // even i give 150 different ideographs (i = 2 gives U+4E0E). With the space and the emoji that
  // makes 184 distinct characters.
  for (int i = 0; i < 5000; ++i)
    units += i % 9 == 0 ? u' ' : i % 2 ? char16_t(0x0410 + i % 64) : char16_t(0x4E00 + (i * 7) % 300);
  units += u"😀";
  const std::string big = platform::unicode::utf16_to_utf8(units);
  t->clear();
  ASSERT_TRUE(type_text_unicode(sys(), big));
  // Over five thousand characters have to be worked through, hence the much longer limit.
  ASSERT_TRUE(t->sync(60s));
  EXPECT_EQ(typed(*t), big);

  // A later run finds the spare keycodes taken over and still holding
  // characters: they stay spare, and chords never press them.
  PasteSystem later = sys();
  // A new injector knows nothing of the keycodes the first one took over, just as after a restart.
  // The other layers stay the shared ones.
  later.input = platform::input::make_x11_injector();
  t->clear();
  ASSERT_TRUE(type_text_unicode(later, "ёжик 😀\n"));
  ASSERT_TRUE(send_key_chord(later, {in::VK_RETURN}));
  ASSERT_TRUE(t->sync());
  // The first line break comes from the typed text, the second from the Return chord.
  EXPECT_EQ(typed(*t), "ёжик 😀\n\n");
}

TEST_F(PasteX11, ChordArrivesWithItsModifiersAndEveryEventIsInTheLedger) {
  auto t = target({"--title", "chord"});
  wait_front(t->window());
  // The ledger is shared by the whole process, so entries from earlier typing would spoil the
  // count.
  in::ledger::clear();
  ASSERT_TRUE(send_key_chord(sys(), {in::VK_CONTROL, in::VK_V}));
  // Two keys, each with a press and a release.
  EXPECT_EQ(in::ledger::size(), 4u);
  auto v = t->wait_for([](const json& e) { return is(e, "key_press") && e.value("base_keysym_name", "") == "v"; });
  ASSERT_FALSE(v.is_null());
  // These are the modifiers at the moment V went down, so Control was already pressed by then.
  EXPECT_EQ(v["modifiers"], json::array({"ctrl"}));
  ASSERT_TRUE(t->sync());
  std::vector<std::string> seq;
  // substr(4) cuts off "key_", so "key_press" becomes "press". The event filter guarantees that
  // the names are long enough.
  for (const auto& e : t->events({"key_press", "key_release"}))
    seq.push_back(e.value("event", "").substr(4) + " " + e.value("base_keysym_name", ""));
  EXPECT_EQ(seq, (std::vector<std::string>{"press Control_L", "press v", "release v", "release Control_L"}));
}

TEST_F(PasteX11, AHeldShiftKeepsTheModifierWaitGoing) {
  // Shift is pressed through a connection of the test's own, so the wait has to notice a key that
  // sys() did not send.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  // Sends the press to the server and waits until it is processed; otherwise it could still sit in
  // Xlib's buffer when the waiter starts looking.
  XSync(dpy, False);
  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [] { wait_modifiers_released(sys()); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
  XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XSync(dpy, False);
  waiter.get();
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  // The wait gives up by itself after a second, so a shorter time shows that the release ended it.
  EXPECT_LT(waited, 1s);
  XCloseDisplay(dpy);
}

TEST_F(PasteX11, FocusTitlesAndWindowsThatWentAway) {
  auto a = target({"--title", "Первое окно — Редактор"});
  auto b = target({"--title", "Café", "--no-net-name", "--geometry", "200x200+450+0"});
  // Waits for the second window's own focus grab to finish, or it could come after the switch to
  // the first window and undo it.
  wait_front(b->window());
  EXPECT_TRUE(focus_target_window(sys(), a->window()));
  EXPECT_EQ(sys().focus->foreground_window(), a->window());
  EXPECT_TRUE(focus_target_window(sys(), b->window()));
  EXPECT_EQ(sys().focus->foreground_window(), b->window());
  EXPECT_EQ(window_title(sys(), a->window()), "Первое окно — Редактор");
  EXPECT_EQ(window_title(sys(), b->window()), "Café");

  // Keeps the handle for use after the window is destroyed. A user can close the window before the
  // text is ready, so the calls below must answer with false or an empty title.
  const WindowHandle gone = a->window();
  EXPECT_TRUE(sys().focus->is_window(gone));
  a->command("destroy");
  ASSERT_FALSE(a->wait_for([](const json& e) { return is(e, "destroyed"); }).is_null());
  a->stop();
  EXPECT_FALSE(sys().focus->is_window(gone));
  EXPECT_FALSE(focus_target_window(sys(), gone));
  EXPECT_EQ(window_title(sys(), gone), "");
}

// Runs `fn` with DISPLAY naming the private display.
template <class F>
auto on_display(const std::string& name, F&& fn) {
  const std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("DISPLAY", name.c_str(), 1);
  // The result is held until DISPLAY is set back, so fn must return a value. The variable belongs
  // to the whole process: no other thread may open a display meanwhile.
  auto r = fn();
  setenv("DISPLAY", saved.c_str(), 1);
  return r;
}

TEST_F(PasteX11, ActivationThroughAnEwmhManager) {
  // A display of this test's own, so the manager's root properties reach no
  // other test.
  testkit::PrivateDisplay display("800x600x24");
  ASSERT_TRUE(display.ok()) << display.error();
  // The manager has to be ready before the first window maps, because it activates windows as they
  // map.
  auto wm = on_display(display.name(), [] { return std::make_unique<testkit::XTarget>(std::vector<std::string>{"--wm", "--no-window"}); });
  ASSERT_TRUE(wm->ready());
  // One after the other: the manager activates each window as it maps, so
  // two started together could map in either order.
  auto a = on_display(display.name(), [] { return std::make_unique<testkit::XTarget>(std::vector<std::string>{"--title", "Один"}); });
  ASSERT_TRUE(a->ready());
  ASSERT_FALSE(wm->wait_for([&](const json& e) { return is(e, "activated") && e.value("window", 0ul) == a->window(); }).is_null());
  auto b = on_display(display.name(), [] { return std::make_unique<testkit::XTarget>(std::vector<std::string>{"--title", "Два"}); });
  ASSERT_TRUE(b->ready());
  ASSERT_FALSE(wm->wait_for([&](const json& e) { return is(e, "activated") && e.value("window", 0ul) == b->window(); }).is_null());

  PasteSystem ewmh = sys();
  // Only the focus layer is on the private display. Clipboard and keys in this copy still belong
  // to the runner's display, so the test uses nothing but focus and titles.
  ewmh.focus = platform::windows::focus::make_x11_focus(display.name());
  EXPECT_EQ(ewmh.focus->foreground_window(), b->window());
  EXPECT_TRUE(focus_target_window(ewmh, a->window()));
  EXPECT_EQ(ewmh.focus->foreground_window(), a->window());
  EXPECT_FALSE(wm->wait_for([&](const json& e) { return is(e, "activated") && e.value("window", 0ul) == a->window(); }).is_null());
  EXPECT_EQ(window_title(ewmh, a->window()), "Один");
}

// The insertion tests rely on these defaults: paste with Ctrl+V, add no trailing space, send no
// Enter and give the old clipboard text back.
settings::Settings paste_settings() { return settings::Settings::defaults(); }

TEST_F(PasteX11, CtrlVWithAForeignTextOwnerGivesTheOldTextBack) {
  auto owner = target({"--title", "owner", "--no-focus", "--geometry", "100x100+500+0"});
  owner->command("own text старое");
  ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "owned"); }).is_null());
  auto t = target({"--title", "editor"});
  wait_front(t->window());
  ASSERT_TRUE(insert_text(sys(), t->window(), "новый текст", paste_settings(), [] { return true; }));
  // The paste event must be taken before read_clipboard, which clears the recorded events.
  auto pasted = wait_paste(*t);
  EXPECT_EQ(pasted.value("text", ""), "новый текст");
  EXPECT_EQ(read_clipboard(*t).value("text", ""), "старое");
}

// An image cannot be put back from a snapshot, so insert_text leaves the clipboard alone and types
// the text instead.
TEST_F(PasteX11, AnImageIsKeptAndTheTextTyped) {
  auto owner = target({"--title", "owner", "--no-focus", "--geometry", "100x100+500+0"});
  owner->command("own image");
  ASSERT_FALSE(owner->wait_for([](const json& e) { return is(e, "owned"); }).is_null());
  auto t = target({"--title", "editor"});
  wait_front(t->window());
  auto inserted = insert_text(sys(), t->window(), "по буквам", paste_settings(), [] { return true; });
  ASSERT_TRUE(inserted) << inserted.error();
  ASSERT_TRUE(t->sync());
  EXPECT_EQ(typed(*t), "по буквам");
  EXPECT_TRUE(t->events({"paste"}).empty());
  // A lost selection would show that the clipboard was taken over, even if only for a moment.
  EXPECT_TRUE(owner->events({"selection_lost"}).empty());
  EXPECT_EQ(save_clipboard(sys()), ClipboardSnapshot{ClipboardSnapshot::Other{}});
}

TEST_F(PasteX11, ASlowPasteIsAnsweredInsideTheExtendedSettle) {
  ASSERT_TRUE(set_clipboard_text(sys(), "прежнее"));
  auto t = target({"--title", "slow editor"});
  wait_front(t->window());
  t->command("paste_delay 600");
  ASSERT_TRUE(t->sync());
  ASSERT_TRUE(insert_text(sys(), t->window(), "дождался", paste_settings(), [] { return true; }));
  // The target asks for the text late. Had the old text been given back by then, it would read
  // "прежнее" here.
  EXPECT_EQ(wait_paste(*t).value("text", ""), "дождался");
  // The target serves as a plain reader from here on.
  t->command("paste_delay 0");
  EXPECT_EQ(read_clipboard(*t).value("text", ""), "прежнее");
}

TEST_F(PasteX11, AutoSubmitSendsEnterAfterTheText) {
  auto t = target({"--title", "chat"});
  wait_front(t->window());
  auto s = paste_settings();
  s.auto_submit = true;
  ASSERT_TRUE(insert_text(sys(), t->window(), "отправить", s, [] { return true; }));
  ASSERT_TRUE(t->sync());
  std::vector<std::string> order;
  // Pastes and key presses are read as one sequence to compare their order. Control and V are
  // presses too, so only Return is kept.
  for (const auto& e : t->events({"paste", "key_press"})) {
    if (is(e, "paste")) order.push_back("paste " + e.value("text", ""));
    else if (e.value("base_keysym_name", "") == "Return") order.push_back("Return");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"paste отправить", "Return"}));
}

TEST_F(PasteX11, CopyHistoryEntryThroughTheRegisteredClipboard) {
  testing::AssembledApp::Options options;
  vocarin::add_paste_providers(options.providers);
  testing::AssembledApp app(std::move(options));
  ASSERT_TRUE(app.setup_result()) << app.setup_result().error();
  history::NewHistoryEntry entry;
  entry.text = "из истории";
  history::record_history(app.app(), entry);
  // The entry's id is needed for the command, so the history is read back after recording.
  auto entries = history::get_history(app.app());
  ASSERT_TRUE(entries && !entries->empty());
  auto answer = app.call("copy_history_entry", {{"id", entries->front().id}});
  ASSERT_TRUE(answer.ok) << answer.json;
  // An X11 clipboard owner serves its text on request, so the app must still be alive while the
  // target reads.
  auto t = target({"--title", "reader"});
  EXPECT_EQ(read_clipboard(*t).value("text", ""), "из истории");
}

}  // namespace
}  // namespace vocarin::paste
