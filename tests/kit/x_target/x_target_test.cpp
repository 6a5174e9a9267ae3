// The x-target client itself, driven with xdotool on the test display: what
// reaches its window is logged once and faithfully, and its clipboard side
// serves and fetches text.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kit/desktop/private_display.hpp"
#include "process.hpp"
#include "x_target/x_target.hpp"

namespace {

using nlohmann::json;

// Each test on the shared display asserts this first, so a missing display fails with a clear
// message instead of a timeout.
bool has_display() { return std::getenv("DISPLAY") != nullptr; }

// Builds a predicate for wait_for. The name is captured by value because the lambda outlives the
// argument, which is often a temporary.
auto is(const std::string& name) {
  return [name](const json& e) { return e.value("event", "") == name; };
}

TEST(XTarget, LogsKeysWithKeysymModifiersAndCharacter) {
  ASSERT_TRUE(has_display()) << "needs the test display";
  testkit::XTarget target({"--title", "x_target keys"});
  ASSERT_TRUE(target.ready());
  ASSERT_EQ(testkit::run_command({"xdotool", "key", "F9", "shift+a", "ctrl+Return"}), 0);
  // xdotool returning does not mean the client has logged the keys. Return is the last key sent,
  // so once its release is in the log the five presses before it are there too.
  ASSERT_FALSE(target.wait_for([](const json& e) {
                       return e.value("event", "") == "key_release" && e.value("keysym_name", "") == "Return";
                     }).is_null());
  std::vector<std::tuple<std::string, std::string, std::string>> seen;
  // Each press is reduced to keysym name, modifiers and character. Modifiers are joined with a
  // trailing space, hence "shift " in the expected list. A modifier key's own press carries no
  // modifier, since X reports the state from just before the event.
  for (const auto& e : target.events({"key_press"})) {
    std::string mods;
    for (const auto& m : e["modifiers"]) mods += m.get<std::string>() + " ";
    seen.emplace_back(e["keysym_name"], mods, e["char"]);
  }
  const std::vector<std::tuple<std::string, std::string, std::string>> expected{
      {"F9", "", ""},
      {"Shift_L", "", ""},
      {"A", "shift ", "A"},
      {"Control_L", "", ""},
      {"Return", "ctrl ", "\n"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(target.events({"key_release"}).size(), 5u);
}

TEST(XTarget, LogsButtonsAtTheirPosition) {
  ASSERT_TRUE(has_display()) << "needs the test display";
  testkit::XTarget target({"--geometry", "200x100+300+200"});
  ASSERT_TRUE(target.ready());
  ASSERT_EQ(testkit::run_command({"xdotool", "mousemove", "--sync", "350", "250", "click", "2"}), 0);
  // Waiting for the release guarantees that the press, logged earlier, can be counted below.
  const json press = target.wait_for(is("button_release"));
  ASSERT_FALSE(press.is_null());
  const auto presses = target.events({"button_press"});
  ASSERT_EQ(presses.size(), 1u);
  EXPECT_EQ(presses[0]["button"], 2);
  // The window sits at 300,200 and the click at 350,250, so window coordinates are 350-300=50 and
  // 250-200=50, while x_root keeps the screen value.
  EXPECT_EQ(presses[0]["x"], 50);
  EXPECT_EQ(presses[0]["y"], 50);
  EXPECT_EQ(presses[0]["x_root"], 350);
}

TEST(XTarget, PastesWhatAnotherTargetOwns) {
  ASSERT_TRUE(has_display()) << "needs the test display";
  testkit::XTarget owner({"--title", "owner", "--no-focus"});
  ASSERT_TRUE(owner.ready());
  owner.command("own text Grüße, мир");
  // The text must be owned before the editor pastes, and the two clients are separate processes,
  // so their order is fixed by waiting for events.
  ASSERT_FALSE(owner.wait_for(is("owned")).is_null());

  testkit::XTarget editor({"--title", "editor"});
  ASSERT_TRUE(editor.ready());
  ASSERT_EQ(testkit::run_command({"xdotool", "key", "ctrl+v"}), 0);
  const json paste = editor.wait_for(is("paste"));
  ASSERT_FALSE(paste.is_null());
  EXPECT_EQ(paste["target"], "UTF8_STRING");
  EXPECT_EQ(paste["text"], "Grüße, мир");

  // Losing ownership is reported, and a paste then finds nothing.
  editor.command("own text new");
  // The loss is logged by the former owner, not by the editor that took the selection.
  ASSERT_FALSE(owner.wait_for(is("selection_lost")).is_null());
  editor.command("disown");
  ASSERT_FALSE(editor.wait_for(is("disowned")).is_null());
  // Without this, the wait below would match the paste event left from ctrl+v and never look at
  // the new one.
  editor.clear();
  editor.command("paste");
  const json empty = editor.wait_for(is("paste"));
  ASSERT_FALSE(empty.is_null());
  EXPECT_TRUE(empty["text"].is_null());
}

TEST(XTarget, DestroyEndsTheClient) {
  ASSERT_TRUE(has_display()) << "needs the test display";
  testkit::XTarget target;
  ASSERT_TRUE(target.ready());
  target.command("destroy");
  // This works even if the client exits right after logging, because wait_for searches the stored
  // events before it checks whether the output has ended.
  EXPECT_FALSE(target.wait_for(is("destroyed")).is_null());
}

// Reads the root window's _NET_ACTIVE_WINDOW property, returning 0 when it is absent, empty or
// unreadable. Xlib hands back 32-bit property items as an array of long, which is why the data is
// read as unsigned long even where that is 64 bits wide.
unsigned long active_window(Display* dpy) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  unsigned long w = 0;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (count == 1) w = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
  }
  return w;
}

// On a private display, so the manager's root properties never reach other
// tests.
TEST(XTarget, ActsAsAMinimalWindowManager) {
  testkit::PrivateDisplay display("640x480x24");
  ASSERT_TRUE(display.ok()) << display.error();
  // Targets inherit this process's environment when spawned, so the variable has to be set before
  // the first of them is created.
  setenv("DISPLAY", display.name().c_str(), 1);
  // The manager is up before the other clients start, so it is there when their windows appear.
  testkit::XTarget wm({"--wm", "--no-window"});
  ASSERT_TRUE(wm.ready());
  testkit::XTarget first({"--title", "first"});
  ASSERT_TRUE(first.ready());
  testkit::XTarget second({"--title", "second"});
  ASSERT_TRUE(second.ready());
  // The second client's ready event says nothing about the manager's progress, so the test waits
  // for the manager's own report before it reads the root properties.
  ASSERT_FALSE(wm.wait_for([&](const json& e) {
                   return e.value("event", "") == "activated" && e.value("window", 0ul) == second.window();
                 }).is_null());

  Display* dpy = XOpenDisplay(display.name().c_str());
  ASSERT_NE(dpy, nullptr);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTED", False), 0, 16, False,
                               XA_ATOM, &type, &format, &count, &after, &data),
            Success);
  bool has_active = false;
  for (unsigned long i = 0; i < count; ++i)
    has_active |= reinterpret_cast<Atom*>(data)[i] == XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  if (data != nullptr) XFree(data);
  EXPECT_TRUE(has_active);
  EXPECT_EQ(active_window(dpy), second.window());

  // An activation message brings the first window to the front.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = first.window();
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  // Sent to the root window with the substructure masks, the message reaches the client that
  // selected those events there, which is the window manager.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  // XSendEvent only queues the request; without the flush it could sit in this connection's buffer
  // during the wait.
  XFlush(dpy);
  ASSERT_FALSE(first.wait_for(is("focus_in"), std::chrono::seconds(5), first.events().size()).is_null());
  EXPECT_EQ(active_window(dpy), first.window());
  Window focus;
  int revert;
  XGetInputFocus(dpy, &focus, &revert);
  EXPECT_EQ(focus, first.window());

  // A window that goes away is no longer the active one.
  first.command("destroy");
  ASSERT_FALSE(first.wait_for(is("destroyed")).is_null());
  // The destroyed event came from the first client, so the manager, a different process, is made
  // to answer a ping before its property is read.
  wm.sync();
  EXPECT_EQ(active_window(dpy), 0ul);
  XCloseDisplay(dpy);
}

}  // namespace
