// The virtual display works: an X client connects, maps a window, draws and
// reads back what it drew.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <cstdlib>

namespace {

TEST(VirtualDisplay, MapsWindowAndReadsBackDrawnPixel) {
  const char* name = std::getenv("DISPLAY");
  ASSERT_TRUE(name != nullptr && *name != '\0')
      << "no X display: is DISPLAY set? (tools/test.sh starts Xvfb)";
  Display* dpy = XOpenDisplay(name);
  ASSERT_NE(dpy, nullptr) << "cannot connect to X display " << name;

  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;  // no window manager runs under Xvfb
  attrs.event_mask = ExposureMask | StructureNotifyMask;
  attrs.background_pixel = BlackPixel(dpy, screen);
  const Window win =
      XCreateWindow(dpy, root, 10, 10, 64, 64, 0, CopyFromParent, InputOutput,
                    CopyFromParent, CWOverrideRedirect | CWEventMask | CWBackPixel, &attrs);
  XMapWindow(dpy, win);
  for (XEvent ev;;) {
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify && ev.xmap.window == win) break;
  }

  // 0x3366cc in a 24-bit TrueColor visual.
  const unsigned long color = 0x3366ccUL;
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XSetForeground(dpy, gc, color);
  XFillRectangle(dpy, win, gc, 0, 0, 64, 64);
  XSync(dpy, False);

  XImage* img = XGetImage(dpy, win, 32, 32, 1, 1, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(XGetPixel(img, 0, 0) & 0xffffffUL, color);
  XDestroyImage(img);
  XFreeGC(dpy, gc);
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}

}  // namespace
