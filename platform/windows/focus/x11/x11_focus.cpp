// The foreground window of an X11 display. Every request that names a
// foreign window is a checked XCB request on this layer's own connection:
// the window may be gone by the time the server sees it, and Xlib's error
// handler is process-wide (GDK owns it in the program).
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unicode/utf16.hpp"
#include "platform/windows/focus/focus.hpp"

namespace platform::windows::focus {
namespace {

// Called when Xlib loses the connection, where the default would end the process. The pointer is
// X11Focus::lost_, which the next connect() checks.
void on_lost_display(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

// A copy of a property reply, so that the reply can be freed at once. format is the item width in
// bits: 8, 16 or 32.
struct Property {
  xcb_atom_t type = XCB_NONE;
  std::uint8_t format = 0;
  std::string bytes;
};

// Answers the Focus calls over one lazily opened connection. Each public method takes the mutex
// and then calls connect(); the private helpers rely on both having been done, and the mutex is
// not recursive, so they must not lock it again.
class X11Focus final : public Focus {
 public:
  explicit X11Focus(std::string display) : display_(std::move(display)) {}

  WindowHandle foreground_window() override {
    std::lock_guard lock(mutex_);
    if (!connect()) return 0;
    // Asked on each call instead of remembered, since a window manager may start while the
    // connection is open.
    if (ewmh()) {
      auto p = property(root_, atoms_.net_active, XCB_ATOM_WINDOW);
      if (!p || p->format != 32 || p->bytes.size() < 4) return 0;
      std::uint32_t w = 0;
      // XCB delivers 32-bit items as four bytes each; memcpy avoids assuming that the string's
      // buffer is aligned.
      std::memcpy(&w, p->bytes.data(), 4);
      return w;
    }
    auto cookie = xcb_get_input_focus(c_);
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c_, cookie, nullptr);
    if (reply == nullptr) return 0;
    xcb_window_t w = reply->focus;
    std::free(reply);
    // None and PointerRoot are special focus values, not windows, and the root is not an
    // application's window.
    if (w == XCB_NONE || w == XCB_INPUT_FOCUS_POINTER_ROOT || w == root_) return 0;
    // Up to the child of the root: the top-level window.
    for (int depth = 0; depth < 64; ++depth) {
      // The tree can change between queries, so a window that vanishes on the way ends the walk
      // with 0, and the depth limit guarantees an end.
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
      if (tree == nullptr) return 0;
      const xcb_window_t parent = tree->parent;
      std::free(tree);
      if (parent == root_ || parent == XCB_NONE) return w;
      w = parent;
    }
    return 0;
  }

  bool is_window(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    // X ids have 32 bits. Without the range check the cast below would turn 0x100000005 into
    // window 5.
    if (window == 0 || window > 0xFFFFFFFFu || !connect()) return false;
    xcb_generic_error_t* error = nullptr;
    // The attributes themselves are not used: the server sends a reply only if the window exists.
    auto* reply = xcb_get_window_attributes_reply(
        c_, xcb_get_window_attributes(c_, static_cast<xcb_window_t>(window)), &error);
    std::free(error);
    if (reply == nullptr) return false;
    std::free(reply);
    return true;
  }

  void set_foreground_window(WindowHandle window) override {
    std::lock_guard lock(mutex_);
    if (window == 0 || window > 0xFFFFFFFFu || !connect()) return;
    const auto w = static_cast<xcb_window_t>(window);
    if (ewmh()) {
      xcb_client_message_event_t ev{};
      ev.response_type = XCB_CLIENT_MESSAGE;
      ev.format = 32;
      ev.window = w;
      ev.type = atoms_.net_active;
      ev.data.data32[0] = 2;  // a request on the user's behalf
      ev.data.data32[1] = XCB_CURRENT_TIME;
      // Sent to the root with the substructure masks, because that is where a window manager
      // listens for such requests. The manager decides whether to follow it.
      check(xcb_send_event_checked(c_, 0, root_,
                                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                   reinterpret_cast<const char*>(&ev)));
      return;
    }
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    // With no manager to ask, the window is raised and given the focus directly. Either request
    // may fail if the window has gone; check() absorbs that.
    check(xcb_configure_window_checked(c_, w, XCB_CONFIG_WINDOW_STACK_MODE, &above));
    check(xcb_set_input_focus_checked(c_, XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME));
  }

  std::u16string window_text(WindowHandle window, std::size_t max_units) override {
    std::lock_guard lock(mutex_);
    if (window == 0 || window > 0xFFFFFFFFu || !connect()) return {};
    const auto w = static_cast<xcb_window_t>(window);
    std::string text;
    // _NET_WM_NAME is preferred because it is UTF-8. If it is absent, empty or of another type,
    // the older WM_NAME is read in whatever encoding it declares.
    if (auto p = property(w, atoms_.net_name, atoms_.utf8); p && p->format == 8 && !p->bytes.empty()) {
      text = p->bytes;
    } else if (auto q = property(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY); q && q->format == 8) {
      text = decode_name(*q);
    }
    std::u16string units = unicode::utf8_to_utf16(text);
    // Cut after the conversion, because the limit counts UTF-16 units and not bytes.
    if (units.size() > max_units) units.resize(max_units);
    return units;
  }

 private:
  // Makes sure there is a usable connection, opening a new one if the last was lost. Everything
  // derived from the old connection, the root and the atoms included, is fetched again, since a
  // restarted server may number atoms differently.
  bool connect() {
    // Both checks are needed: lost_ reports failures noticed by Xlib, xcb_connection_has_error
    // those seen by XCB.
    if (dpy_ != nullptr && !lost_ && !xcb_connection_has_error(c_)) return true;
    dpy_ = nullptr;  // a lost display allows nothing more, closing included
    lost_ = false;
    // A null name makes Xlib use $DISPLAY.
    Display* dpy = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (dpy == nullptr) return false;
    XSetIOErrorExitHandler(dpy, on_lost_display, &lost_);
    dpy_ = dpy;
    // Xlib and XCB share this one connection: requests go through XCB, while dpy_ serves the
    // compound text conversion.
    c_ = XGetXCBConnection(dpy_);
    root_ = static_cast<xcb_window_t>(DefaultRootWindow(dpy_));
    atoms_.net_active = intern("_NET_ACTIVE_WINDOW");
    atoms_.net_supported = intern("_NET_SUPPORTED");
    atoms_.net_name = intern("_NET_WM_NAME");
    atoms_.utf8 = intern("UTF8_STRING");
    atoms_.compound = intern("COMPOUND_TEXT");
    // The interning above waits for replies, so a connection that broke meanwhile shows here and
    // the next call tries again.
    return !xcb_connection_has_error(c_);
  }

  xcb_atom_t intern(const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet, so a name that is not in
    // use still gets an atom.
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
    if (reply == nullptr) return XCB_NONE;
    const xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
  }

  // Waits for the server's verdict and frees the error, if there is one. Collecting it here keeps
  // it out of the event queue and away from Xlib's handler.
  void check(xcb_void_cookie_t cookie) { std::free(xcb_request_check(c_, cookie)); }

  // Reads a property without deleting it; nothing when the window is gone or lacks it. If it
  // exists with another type than asked for, the server reports the actual type and no data, so
  // callers must check format and size.
  std::optional<Property> property(xcb_window_t w, xcb_atom_t name, xcb_atom_t type) {
    xcb_generic_error_t* error = nullptr;
    // The length is in 4-byte units: 1 << 16 allows 262144 bytes, and a longer value is cut there.
    auto* reply = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, type, 0, 1 << 16), &error);
    std::free(error);
    if (reply == nullptr) return std::nullopt;
    Property p;
    p.type = reply->type;
    p.format = reply->format;
    const int len = xcb_get_property_value_length(reply);
    if (reply->type != XCB_NONE && len > 0)
      p.bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(len));
    std::free(reply);
    if (p.type == XCB_NONE) return std::nullopt;
    return p;
  }

  // WM_NAME: Latin-1 STRING, UTF8_STRING, or compound text.
  std::string decode_name(const Property& p) {
    if (p.type == XCB_ATOM_STRING) return unicode::latin1_to_utf8(p.bytes);
    if (p.type == atoms_.utf8) return p.bytes;
    if (p.type == atoms_.compound) {
      // tp only borrows the bytes of p, which must stay alive until the conversion returns.
      XTextProperty tp{};
      tp.value = reinterpret_cast<unsigned char*>(const_cast<char*>(p.bytes.data()));
      tp.encoding = p.type;
      tp.format = 8;
      tp.nitems = p.bytes.size();
      char** list = nullptr;
      int count = 0;
      std::string out;
      // A positive result counts characters that could not be converted and still comes with a
      // list; only negative values are errors.
      if (Xutf8TextPropertyToTextList(dpy_, &tp, &list, &count) >= Success && list != nullptr) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
      }
      return out;
    }
    return {};
  }

  // True when the root's _NET_SUPPORTED list names _NET_ACTIVE_WINDOW. It selects between the
  // window manager's way and plain input focus, for reading as well as for activating.
  bool ewmh() {
    auto p = property(root_, atoms_.net_supported, XCB_ATOM_ATOM);
    if (!p || p->format != 32) return false;
    // Steps through whole 4-byte atoms; an incomplete one at the end is not read.
    for (std::size_t i = 0; i + 4 <= p->bytes.size(); i += 4) {
      std::uint32_t a = 0;
      std::memcpy(&a, p->bytes.data() + i, 4);
      if (a == atoms_.net_active) return true;
    }
    return false;
  }

  const std::string display_;
  // Guards all the members below.
  std::mutex mutex_;
  Display* dpy_ = nullptr;
  xcb_connection_t* c_ = nullptr;
  // Its address is handed to Xlib in connect(), so it must stay a member at a fixed place.
  bool lost_ = false;
  xcb_window_t root_ = XCB_NONE;
  struct {
    xcb_atom_t net_active, net_supported, net_name, utf8, compound;
  } atoms_{};
};

}  // namespace

std::shared_ptr<Focus> make_x11_focus(std::string display) { return std::make_shared<X11Focus>(std::move(display)); }

}  // namespace platform::windows::focus
