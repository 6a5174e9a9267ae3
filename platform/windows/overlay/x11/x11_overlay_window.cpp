// The overlay window on X11. X has no layered, topmost, no-activate window,
// so it is built from what X has: an override-redirect window (no window
// manager frame or focus) with a 32-bit ARGB visual (per-pixel alpha where a
// compositor runs), WM_HINTS input false, and an empty input shape, so the
// pointer falls through to whatever lies below. Being above others is kept
// by raising it (the painter does so at every phase change).
//
// Every thread has a connection of its own. Requests that can fail (the
// window may be destroyed by its thread while a painter still draws) are
// checked XCB requests: their errors come back here as values instead of
// reaching Xlib's process-wide error handler, which belongs to the toolkit.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/channel/channel.hpp"
#include "platform/thread/thread.hpp"
#include "platform/windows/overlay/overlay_window.hpp"

namespace platform::windows::overlay {
namespace {

using CreateResult = std::expected<WindowId, std::string>;
struct CloseSignal {};

// False when the request failed (the error is freed).
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(c, cookie);
  if (error == nullptr) return true;
  std::free(error);
  return false;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

void set_text_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                       std::string_view bytes) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(bytes.size()),
                      bytes.data());
}

// Body of "overlay-window": makes the window, reports it, then waits for the
// close signal (or for the owner to go away) and destroys it.
void window_thread(platform::channel::OneshotSender<CreateResult> reply,
                   platform::channel::Receiver<CloseSignal> close_rx) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    (void)reply.send(std::unexpected(std::string("no X display")));
    return;
  }
  auto fail = [&](std::string reason) {
    XCloseDisplay(display);
    (void)reply.send(std::unexpected(std::move(reason)));
  };
  int shape_event = 0, shape_error = 0;
  if (!XShapeQueryExtension(display, &shape_event, &shape_error)) return fail("no SHAPE extension");
  const int screen = DefaultScreen(display);
  XVisualInfo visual{};
  if (!XMatchVisualInfo(display, screen, 32, TrueColor, &visual)) return fail("no 32-bit TrueColor visual");

  xcb_connection_t* c = XGetXCBConnection(display);
  const xcb_window_t root = static_cast<xcb_window_t>(RootWindow(display, screen));
  const xcb_colormap_t colormap = xcb_generate_id(c);
  if (!succeeded(c, xcb_create_colormap_checked(c, XCB_COLORMAP_ALLOC_NONE, colormap, root,
                                                static_cast<xcb_visualid_t>(visual.visualid))))
    return fail("colormap not created");
  const xcb_window_t window = xcb_generate_id(c);
  // In the order of the value-mask bits.
  const std::uint32_t values[] = {0, 0, 1, colormap};
  const std::uint32_t mask =
      XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP;
  if (!succeeded(c, xcb_create_window_checked(c, 32, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                                              static_cast<xcb_visualid_t>(visual.visualid), mask, values))) {
    xcb_free_colormap(c, colormap);
    return fail("window not created");
  }

  // Instance and class name alike, so a search by either finds it.
  set_text_property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string_view("VocarinOverlay\0VocarinOverlay\0", 30));
  set_text_property(c, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Vocarin");
  const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = intern(c, "UTF8_STRING");
  if (net_wm_name != XCB_ATOM_NONE && utf8 != XCB_ATOM_NONE) set_text_property(c, window, net_wm_name, utf8, "Vocarin");
  // WM_HINTS: flags = InputHint, input = false, the rest unused.
  const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
  // No input region at all: every click goes to the window below.
  XShapeCombineRectangles(display, static_cast<Window>(window), ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(display, False);

  if (!reply.send(static_cast<WindowId>(window))) {
    // Nobody waits any more (the creation timed out): take it down again.
    xcb_destroy_window(c, window);
    xcb_free_colormap(c, colormap);
    XCloseDisplay(display);
    return;
  }
  (void)close_rx.recv();  // a signal, or every sender gone
  xcb_destroy_window(c, window);
  xcb_free_colormap(c, colormap);
  xcb_flush(c);
  XCloseDisplay(display);
}

class X11Surface final : public OverlaySurface {
 public:
  static std::unique_ptr<X11Surface> open(WindowId id) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return nullptr;
    auto surface = std::unique_ptr<X11Surface>(new X11Surface(display, static_cast<xcb_window_t>(id)));
    xcb_connection_t* c = surface->c_;
    surface->gc_ = xcb_generate_id(c);
    if (!succeeded(c, xcb_create_gc_checked(c, surface->gc_, surface->window_, 0, nullptr))) return nullptr;
    // Event masks are per connection: this one hears of lost pixels.
    const std::uint32_t events[] = {XCB_EVENT_MASK_EXPOSURE};
    if (!succeeded(c, xcb_change_window_attributes_checked(c, surface->window_, XCB_CW_EVENT_MASK, events)))
      return nullptr;
    return surface;
  }

  ~X11Surface() override {
    if (gc_ != 0) xcb_free_gc(c_, gc_);
    xcb_flush(c_);
    XCloseDisplay(display_);
  }

  bool move_resize(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) override {
    const std::uint32_t values[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                    static_cast<std::uint32_t>(std::clamp(width, 1, 32767)),
                                    static_cast<std::uint32_t>(std::clamp(height, 1, 32767))};
    return succeeded(c_, xcb_configure_window_checked(
                             c_, window_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values));
  }

  bool put_image(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> bgra) override {
    if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return false;
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    if (bgra.size() < stride * static_cast<std::size_t>(height)) return false;
    // A large image goes out in bands of rows that each fit one request
    // (ZPixmap, depth 32: four bytes a pixel in the visual's B, G, R, A
    // order on this little-endian machine, rows padded to 32 bits already).
    const std::size_t max_bytes = static_cast<std::size_t>(xcb_get_maximum_request_length(c_)) * 4;
    const std::size_t header = 24;
    const std::size_t rows_per = std::max<std::size_t>(1, (max_bytes - header) / stride);
    if (stride + header > max_bytes) return false;
    std::vector<xcb_void_cookie_t> cookies;
    for (std::int32_t row = 0; row < height;) {
      const auto rows = static_cast<std::int32_t>(std::min<std::size_t>(rows_per, static_cast<std::size_t>(height - row)));
      cookies.push_back(xcb_put_image_checked(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_,
                                              static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(rows), 0,
                                              static_cast<std::int16_t>(row), 0, 32,
                                              static_cast<std::uint32_t>(stride * static_cast<std::size_t>(rows)),
                                              bgra.data() + stride * static_cast<std::size_t>(row)));
      row += rows;
    }
    bool ok = true;
    for (auto cookie : cookies) ok = succeeded(c_, cookie) && ok;
    return ok;
  }

  bool show() override {
    const auto mapped = xcb_map_window_checked(c_, window_);
    return succeeded(c_, mapped) && raise();
  }

  bool raise() override {
    const std::uint32_t above[] = {XCB_STACK_MODE_ABOVE};
    return succeeded(c_, xcb_configure_window_checked(c_, window_, XCB_CONFIG_WINDOW_STACK_MODE, above));
  }

  bool exposed() override {
    bool lost = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      if ((event->response_type & 0x7f) == XCB_EXPOSE) lost = true;
      std::free(event);
    }
    return lost;
  }

  std::optional<monitors::Point> pointer() override {
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    if (reply == nullptr) return std::nullopt;
    std::optional<monitors::Point> p;
    if (reply->same_screen) p = monitors::Point{reply->root_x, reply->root_y};
    std::free(reply);
    return p;
  }

 private:
  X11Surface(Display* display, xcb_window_t window)
      : display_(display),
        c_(XGetXCBConnection(display)),
        window_(window),
        root_(static_cast<xcb_window_t>(DefaultRootWindow(display))) {}

  Display* display_;
  xcb_connection_t* c_;
  xcb_window_t window_;
  xcb_window_t root_;
  xcb_gcontext_t gc_ = 0;
};

class X11OverlayWindowBackend final : public OverlayWindowBackend {
 public:
  ~X11OverlayWindowBackend() override {
    std::map<WindowId, Owned> windows;
    {
      std::lock_guard lock(mutex_);
      windows.swap(windows_);
    }
    for (auto& [id, owned] : windows) finish(owned);
  }

  std::expected<WindowId, std::string> create(std::chrono::milliseconds limit) override {
    auto [reply_tx, reply_rx] = platform::channel::oneshot<CreateResult>();
    auto [close_tx, close_rx] = platform::channel::bounded<CloseSignal>(1);
    auto thread = platform::thread::spawn(
        "overlay-window", [reply = std::move(reply_tx), rx = std::move(close_rx)]() mutable {
          window_thread(std::move(reply), std::move(rx));
        });
    if (!thread) return std::unexpected(thread.error());
    auto result = reply_rx.recv_for(limit);
    if (!result) {
      // The thread cleans up by itself once it finds nobody waiting.
      reply_rx.reset();
      thread->detach();
      return std::unexpected(std::string(result.error() == platform::channel::RecvError::Timeout
                                             ? "the overlay window was not created in time"
                                             : "the overlay window thread ended"));
    }
    if (!*result) {
      thread->join();
      return std::unexpected(result->error());
    }
    std::lock_guard lock(mutex_);
    windows_.emplace(**result, Owned{std::move(close_tx), std::move(*thread)});
    return **result;
  }

  void close(WindowId id) override {
    Owned owned;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      owned = std::move(it->second);
      windows_.erase(it);
    }
    finish(owned);
  }

  std::unique_ptr<OverlaySurface> open_surface(WindowId id) override { return X11Surface::open(id); }

 private:
  struct Owned {
    platform::channel::Sender<CloseSignal> close;
    std::thread thread;
  };

  static void finish(Owned& owned) {
    (void)owned.close.try_send(CloseSignal{});
    owned.close.reset();
    if (owned.thread.joinable()) {
      if (owned.thread.get_id() == std::this_thread::get_id())
        owned.thread.detach();
      else
        owned.thread.join();
    }
  }

  std::mutex mutex_;
  std::map<WindowId, Owned> windows_;
};

}  // namespace

std::shared_ptr<OverlayWindowBackend> make_x11_overlay_window_backend() {
  return std::make_shared<X11OverlayWindowBackend>();
}

}  // namespace platform::windows::overlay
