// vocarin-screenshot FILE.png: writes the whole X screen of $DISPLAY as PNG.
#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vocarin-screenshot FILE.png\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "vocarin-screenshot: cannot open the X display (is DISPLAY set?)\n");
    return 1;
  }
  const int screen = DefaultScreen(dpy);
  // On failure cairo returns a surface in an error state, not null, and writing it reports that
  // error, so the one status check below covers both steps.
  cairo_surface_t* surface =
      cairo_xlib_surface_create(dpy, RootWindow(dpy, screen), DefaultVisual(dpy, screen),
                                DisplayWidth(dpy, screen), DisplayHeight(dpy, screen));
  // The status is kept until the surface and then the display it draws on are released, so the
  // failure path frees them too.
  const cairo_status_t st = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  XCloseDisplay(dpy);
  if (st != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "vocarin-screenshot: %s\n", cairo_status_to_string(st));
    return 1;
  }
  return 0;
}
