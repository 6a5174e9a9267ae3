// x-target: an Xlib test client that stands for "the application with the
// focus". It maps one top-level window and writes, as JSON lines on standard
// output (or --log FILE), what reaches that window: key presses and releases,
// button presses and releases, focus changes, and the text it fetched from
// CLIPBOARD on Ctrl+V, Ctrl+Shift+V or Shift+Insert. Commands on standard
// input make it own CLIPBOARD, delay its answers, or go away. With --wm it
// also acts as a minimal EWMH window manager of its display.
//
// Usage: x-target [--title T] [--geometry WxH+X+Y] [--log FILE] [--wm]
//                 [--no-window] [--no-focus] [--no-net-name]
//
// Every line is one JSON object with an "event" member; see the README of
// this folder (x_target.hpp) for the list.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/unicode/utf16.hpp"

namespace {

using nlohmann::json;

FILE* g_log = stdout;
// The one thing the signal handler touches: sig_atomic_t may be written from a handler, and
// volatile makes the loop in run() read it afresh on each pass.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

// Writes one event as a single line. The line is flushed at once because a pipe or file is fully
// buffered, and a test waiting for the event would otherwise not see it until the buffer filled.
void emit(const json& line) {
  // Invalid UTF-8 from a foreign clipboard owner must not end the client.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fprintf(g_log, "%s\n", text.c_str());
  std::fflush(g_log);
}

// Reports through the log and on standard error, then ends the process, so callers treat it as not
// returning. It writes to g_log, which must therefore be a usable stream by then.
void fail(const std::string& what) {
  emit({{"event", "error"}, {"message", what}});
  std::fprintf(stderr, "x-target: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  std::string title = "x_target";
  int width = 400, height = 300, x = 0, y = 0;
  bool wm = false;
  bool window = true;
  bool focus = true;
  bool net_name = true;
};

// Reads the arguments from left to right. An error found before --log is handled goes to standard
// output, as g_log still points there.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the current one and moves the loop index past it, so the loop does
    // not read the value as an option of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--title") {
      o.title = value();
    } else if (a == "--geometry") {
      const std::string g = value();
      // All four numbers are required: "640x480+10+20" gives width 640, height 480, x 10, y 20,
      // while "640x480" converts two and is refused. A negative position is written after the
      // plus, as in "640x480+-5+0". Width and height must be positive because X refuses a window
      // of size zero.
      if (std::sscanf(g.c_str(), "%dx%d+%d+%d", &o.width, &o.height, &o.x, &o.y) != 4 || o.width <= 0 ||
          o.height <= 0)
        fail("bad geometry " + g + " (WxH+X+Y)");
    } else if (a == "--log") {
      const std::string path = value();
      g_log = std::fopen(path.c_str(), "a");
      if (g_log == nullptr) {
        // fail() logs through g_log, so the null stream is replaced before the call.
        g_log = stdout;
        fail("cannot open log " + path);
      }
    } else if (a == "--wm") {
      o.wm = true;
    } else if (a == "--no-window") {
      o.window = false;
    } else if (a == "--no-focus") {
      o.focus = false;
    } else if (a == "--no-net-name") {
      o.net_name = false;
    } else {
      fail("unknown argument " + a);
    }
  }
  return o;
}

// Turns the modifier bits of an event state into names, in table order. State 0x5 is ShiftMask (1)
// plus ControlMask (4) and gives ["shift","ctrl"]. Bits outside the table, such as those for held
// mouse buttons, add no name.
json modifier_names(unsigned state) {
  static const std::pair<unsigned, const char*> names[] = {
      {ShiftMask, "shift"}, {LockMask, "lock"}, {ControlMask, "ctrl"}, {Mod1Mask, "mod1"},
      {Mod2Mask, "mod2"},   {Mod3Mask, "mod3"}, {Mod4Mask, "mod4"},    {Mod5Mask, "mod5"}};
  json list = json::array();
  for (const auto& [mask, name] : names)
    if (state & mask) list.push_back(name);
  return list;
}

using platform::unicode::append_utf8;
using platform::unicode::latin1_to_utf8;
using platform::unicode::utf8_to_latin1;

// The character a keysym stands for, as typed text: Latin-1 keysyms are the
// character itself, 0x01000000 + code point is that code point, and Return
// and Tab are the line break and tab a typed text carries.
std::string keysym_char(KeySym sym) {
  std::string out;
  // The two ranges leave out 0x7F to 0x9F, which are control characters in Latin-1. A key without
  // a character, such as F9, passes through every branch and gives an empty string.
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) {
    append_utf8(out, static_cast<char32_t>(sym));
  } else if (sym >= 0x01000000 && sym <= 0x0110FFFF) {
    // Keysym 0x010020AC becomes code point 0x20AC, the euro sign. The upper limit 0x0110FFFF maps
    // to 0x10FFFF, the last code point of Unicode.
    append_utf8(out, static_cast<char32_t>(sym - 0x01000000));
  } else if (sym == XK_Return || sym == XK_KP_Enter) {
    out = "\n";
  } else if (sym == XK_Tab) {
    out = "\t";
  }
  return out;
}

// The client itself, on one thread and one display connection. start() sets up the manager role
// and the window, then run() alternates between X events, passed to handle(), and input lines,
// passed to command(). Pasting and clipboard ownership are spread over several events, so their
// progress is kept in members between calls. Setting gone_ ends the loop.
class Target {
 public:
  explicit Target(const Options& o) : opt_(o) {
    // A server that has just reported itself ready can still turn away a
    // connection on a loaded machine: try again for a while.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((dpy_ = XOpenDisplay(nullptr)) == nullptr && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (dpy_ == nullptr) fail("cannot open display");
    root_ = DefaultRootWindow(dpy_);
    // With False as the last argument the server creates a name it does not know yet, so the atoms
    // can be compared and offered even when no other client has used them.
    auto atom = [&](const char* name) { return XInternAtom(dpy_, name, False); };
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    utf8_ = atom("UTF8_STRING");
    text_ = atom("TEXT");
    compound_ = atom("COMPOUND_TEXT");
    plain_ = atom("text/plain");
    plain_utf8_ = atom("text/plain;charset=utf-8");
    png_ = atom("image/png");
    multiple_ = atom("MULTIPLE");
    save_targets_ = atom("SAVE_TARGETS");
    incr_ = atom("INCR");
    paste_prop_ = atom("X_TARGET_PASTE");
    stamp_prop_ = atom("X_TARGET_STAMP");
    net_name_ = atom("_NET_WM_NAME");
    net_active_ = atom("_NET_ACTIVE_WINDOW");
    net_supported_ = atom("_NET_SUPPORTED");
    net_check_ = atom("_NET_SUPPORTING_WM_CHECK");
    net_clients_ = atom("_NET_CLIENT_LIST");
    wm_protocols_ = atom("WM_PROTOCOLS");
    wm_delete_ = atom("WM_DELETE_WINDOW");
  }

  ~Target() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // The manager role comes first, so a second manager on the display ends the process before a
  // window appears. With a window, the ready line waits for on_mapped(); without one there is no
  // MapNotify to wait for, so it is written here with window 0.
  void start() {
    if (opt_.wm) become_wm();
    if (opt_.window) create_window();
    if (!opt_.window) emit({{"event", "ready"}, {"window", 0}});
  }

  // Runs until a signal, a destroy command or a close request. The end of standard input does not
  // stop it: the client goes on serving X events.
  int run() {
    const int xfd = ConnectionNumber(dpy_);
    bool stdin_open = true;
    std::string pending;
    while (!g_stop && !gone_) {
      // Xlib may already have read events into its own queue, for example during a round trip made
      // by a command. The descriptor then shows nothing to read, so the queue is emptied before
      // poll() can sleep. XPending also sends buffered requests.
      while (XPending(dpy_) > 0 && !gone_) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      if (gone_ || g_stop) break;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
      // The 100 ms limit bounds how late g_stop is noticed when a signal arrives just before
      // poll() starts. Once standard input has ended it is left out, since its hang-up would make
      // poll() return at once on every pass.
      const int n = poll(fds, stdin_open ? 2 : 1, 100);
      // A signal interrupts poll() with an error; going back to the loop condition is what checks
      // g_stop.
      if (n < 0) continue;
      if (stdin_open && (fds[1].revents & (POLLIN | POLLHUP))) {
        char buf[4096];
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        if (got <= 0) {
          stdin_open = false;
        } else {
          pending.append(buf, static_cast<size_t>(got));
          // One read may hold several commands or part of one. After "pi" and then "ng a\ndel",
          // the command "ping a" runs and "del" stays in pending until its newline comes.
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            command(pending.substr(0, nl));
            pending.erase(0, nl + 1);
          }
        }
      }
    }
    return 0;
  }

 private:
  // ---- the window -------------------------------------------------------
  void create_window() {
    XSetWindowAttributes attrs{};
    attrs.background_pixel = WhitePixel(dpy_, DefaultScreen(dpy_));
    // StructureNotifyMask brings the MapNotify that leads to the ready line. PropertyChangeMask is
    // needed twice: server_time() takes its timestamp from a PropertyNotify, and incremental
    // pastes advance on them.
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | FocusChangeMask |
                       StructureNotifyMask | PropertyChangeMask;
    win_ = XCreateWindow(dpy_, root_, opt_.x, opt_.y, static_cast<unsigned>(opt_.width),
                         static_cast<unsigned>(opt_.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixel | CWEventMask, &attrs);
    // WM_NAME through Xutf8SetWMProperties (Latin-1 or compound text as the
    // title needs), and _NET_WM_NAME as UTF-8 unless asked not to.
    Xutf8SetWMProperties(dpy_, win_, opt_.title.c_str(), opt_.title.c_str(), nullptr, 0, nullptr, nullptr,
                         nullptr);
    if (opt_.net_name)
      XChangeProperty(dpy_, win_, net_name_, utf8_, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(opt_.title.data()), static_cast<int>(opt_.title.size()));
    XSizeHints hints{};
    // The USPosition and USSize flags mark position and size as chosen by the user, which asks a
    // window manager to keep them rather than place the window itself.
    hints.flags = USPosition | USSize;
    hints.x = opt_.x;
    hints.y = opt_.y;
    hints.width = opt_.width;
    hints.height = opt_.height;
    XSetWMNormalHints(dpy_, win_, &hints);
    // Announces WM_DELETE_WINDOW, so that a manager closing the window sends a message, which
    // handle() turns into a normal end, instead of cutting the connection.
    XSetWMProtocols(dpy_, win_, &wm_delete_, 1);
    XMapRaised(dpy_, win_);
    XFlush(dpy_);
  }

  void on_mapped() {
    // With --wm the same MapNotify arrives twice, once for the window's own mask and once for the
    // root's, and a later remap would bring more. The ready line and the first focus must happen
    // once.
    if (ready_) return;
    ready_ = true;
    if (opt_.focus) {
      // Focus can be set only on a viewable window, otherwise the server answers BadMatch; this is
      // why it waits for MapNotify. The XSync below makes the server process the request before
      // the ready line is written.
      XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
      if (opt_.wm) set_active(win_);
      XSync(dpy_, False);
    }
    int x = 0, y = 0;
    Window child = 0;
    // Asks for the window's real place on the root, since a manager may have moved it or put it
    // inside a frame. Width and height in the line are the requested ones.
    XTranslateCoordinates(dpy_, win_, root_, 0, 0, &x, &y, &child);
    emit({{"event", "ready"},
          {"window", win_},
          {"x", x},
          {"y", y},
          {"width", opt_.width},
          {"height", opt_.height}});
  }

  // Logs the key first and then, for a press that is a paste shortcut, starts the paste, so the
  // key_press line comes before the paste line it causes.
  void key(const XKeyEvent& e, bool press) {
    char buf[64];
    KeySym sym = NoSymbol;
    XKeyEvent copy = e;
    // Gives the keysym with the modifiers applied, while the lookup below ignores them: on a usual
    // layout Shift with the v key gives V here and v as the base. The copy is there because Xlib
    // takes a pointer to a non-const event.
    XLookupString(&copy, buf, sizeof buf, &sym, nullptr);
    // The keysym of the key's first level, for tests that name keys rather
    // than the characters they make.
    const KeySym base = XLookupKeysym(&copy, 0);
    const char* name = XKeysymToString(sym);
    const char* base_name = XKeysymToString(base);
    emit({{"event", press ? "key_press" : "key_release"},
          {"keycode", e.keycode},
          {"keysym", sym},
          {"keysym_name", name != nullptr ? name : ""},
          {"base_keysym", base},
          {"base_keysym_name", base_name != nullptr ? base_name : ""},
          {"state", e.state},
          {"modifiers", modifier_names(e.state)},
          {"char", keysym_char(sym)},
          {"time", e.time}});
    if (!press) return;
    // Lock and Mod2, usually Num Lock, are masked out so they do not hinder a paste. State 0x14,
    // Control (4) plus Mod2 (16), becomes 4 and matches Ctrl+V. Mod1 and Mod4 are kept, so Control
    // with Mod1 gives 12 and matches nothing.
    const unsigned mods = e.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
    const bool ctrl_v = (base == XK_v || base == XK_V) && (mods == ControlMask || mods == (ControlMask | ShiftMask));
    const bool shift_insert = (base == XK_Insert || base == XK_KP_Insert) && mods == ShiftMask;
    if (ctrl_v || shift_insert) {
      // A slow application asks for the text late.
      if (paste_delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(paste_delay_ms_));
      request_paste(utf8_, e.time);
    }
  }

  void button(const XButtonEvent& e, bool press) {
    emit({{"event", press ? "button_press" : "button_release"},
          {"button", e.button},
          {"x", e.x},
          {"y", e.y},
          {"x_root", e.x_root},
          {"y_root", e.y_root},
          {"state", e.state},
          {"modifiers", modifier_names(e.state)},
          {"time", e.time}});
  }

  // ---- pasting: reading CLIPBOARD ---------------------------------------
  void request_paste(Atom target, Time time) {
    paste_target_ = target;
    paste_time_ = time;
    incr_data_.reset();
    XDeleteProperty(dpy_, win_, paste_prop_);
    XConvertSelection(dpy_, clipboard_, target, paste_prop_, win_, time);
    XFlush(dpy_);
  }

  void paste_done(const std::string& bytes, Atom type) {
    // Decides by the type the owner delivered, not by the target asked for. A STRING byte 0xE9 is
    // Latin-1 and becomes the two-byte UTF-8 form of é; bytes of other types are passed on as they
    // are. The logged target is the name of this type too.
    const std::string text = type == XA_STRING ? latin1_to_utf8(bytes) : bytes;
    char* tname = XGetAtomName(dpy_, type);
    emit({{"event", "paste"}, {"target", tname != nullptr ? tname : ""}, {"text", text}});
    if (tname != nullptr) XFree(tname);
    // Marks the paste as finished, so on_selection_notify() ignores a late answer.
    paste_target_ = None;
  }

  // Reads and deletes the paste property; returns its bytes and type.
  std::optional<std::pair<std::string, Atom>> take_paste_property() {
    std::string out;
    Atom type = None;
    int format = 0;
    long offset = 0;
    while (true) {
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // Offset and length count 32-bit units, so one call fetches up to 65536 * 4 = 262144 bytes.
      // Delete stays False because the property must survive until its last part has been read.
      if (XGetWindowProperty(dpy_, win_, paste_prop_, offset, 1 << 16, False, AnyPropertyType, &type, &format,
                             &count, &after, &data) != Success)
        return std::nullopt;
      if (data != nullptr) {
        // Xlib hands over format 32 items as C longs, which take 8 bytes each on a 64-bit system,
        // so the size in memory differs from the size on the wire.
        const size_t bytes = count * static_cast<size_t>(format == 32 ? sizeof(long) : format / 8);
        out.append(reinterpret_cast<char*>(data), bytes);
        XFree(data);
      }
      if (after == 0) break;
      // Advances in the 32-bit units of the protocol: 262144 items of format 8 move the offset by
      // 262144 * 8 / 32 = 65536.
      offset += static_cast<long>((count * static_cast<unsigned long>(format)) / 32);
    }
    // The deletion also drives an incremental transfer: the owner waits for it before writing the
    // next chunk.
    XDeleteProperty(dpy_, win_, paste_prop_);
    XFlush(dpy_);
    // Type None means that the property does not exist. An existing but empty property has a type
    // and returns an empty string, which on_property() needs to recognise the end of a transfer.
    if (type == None) return std::nullopt;
    return std::make_pair(out, type);
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (e.selection != clipboard_ || paste_target_ == None) return;
    // Property None is the owner's refusal, or the server's answer when nobody owns the selection.
    // A refused UTF8_STRING is tried again as STRING with the same timestamp; paste_target_ is
    // then STRING, so a second refusal is logged as null instead of looping.
    if (e.property == None) {
      if (paste_target_ == utf8_) {
        request_paste(XA_STRING, paste_time_);
        return;
      }
      emit({{"event", "paste"}, {"target", nullptr}, {"text", nullptr}});
      paste_target_ = None;
      return;
    }
    auto got = take_paste_property();
    if (!got) {
      emit({{"event", "paste"}, {"target", nullptr}, {"text", nullptr}});
      paste_target_ = None;
      return;
    }
    // The type INCR says that the data follows in chunks. Its property has just been deleted,
    // which tells the owner to begin; from here on_property() collects the text, and paste_target_
    // stays set until paste_done().
    if (got->second == incr_) {
      incr_data_ = std::string();
      incr_type_ = None;
      return;
    }
    paste_done(got->first, got->second);
  }

  void on_property(const XPropertyEvent& e) {
    // Only new values count, as the client's own deletions raise PropertyNotify as well. Without
    // incr_data_ no incremental transfer is running, and the property of an ordinary paste is left
    // for on_selection_notify().
    if (e.window != win_ || e.atom != paste_prop_ || e.state != PropertyNewValue || !incr_data_) return;
    auto got = take_paste_property();
    if (!got) return;
    // An empty chunk ends the transfer. The type is taken from the data chunks; if the first chunk
    // is already empty, its own type serves and the pasted text is empty.
    if (got->first.empty()) {
      const std::string data = *incr_data_;
      incr_data_.reset();
      paste_done(data, incr_type_ == None ? got->second : incr_type_);
      return;
    }
    incr_type_ = got->second;
    incr_data_->append(got->first);
  }

  // ---- owning CLIPBOARD -------------------------------------------------
  Time server_time() {
    XChangeProperty(dpy_, win_, stamp_prop_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XEvent ev;
    struct Match {
      Window w;
      Atom a;
    } m{win_, stamp_prop_};
    // Blocks until the matching event arrives and removes just that one. Events queued before it
    // keep their place and are handled later by the loop.
    XIfEvent(
        dpy_, &ev,
        [](Display*, XEvent* e, XPointer p) -> Bool {
          const auto* mm = reinterpret_cast<Match*>(p);
          return e->type == PropertyNotify && e->xproperty.window == mm->w && e->xproperty.atom == mm->a;
        },
        reinterpret_cast<XPointer>(&m));
    return ev.xproperty.time;
  }

  // The list used both for the answer to TARGETS and for deciding which requests are accepted, so
  // what is advertised and what is served cannot drift apart.
  std::vector<Atom> offered() const {
    if (own_gtk_)  // the list a GTK text field offers, in its order
      return {timestamp_, targets_, multiple_, save_targets_, utf8_, compound_, text_, XA_STRING, plain_utf8_, plain_};
    std::vector<Atom> list{targets_, timestamp_};
    if (own_text_)
      for (Atom a : {utf8_, XA_STRING, text_, compound_, plain_, plain_utf8_}) list.push_back(a);
    if (own_png_) list.push_back(png_);
    return list;
  }

  void own(const std::string& kind, const std::string& text) {
    if (win_ == None) {
      emit({{"event", "error"}, {"message", "no window to own the clipboard"}});
      return;
    }
    own_gtk_ = kind == "gtk";
    own_text_ = kind == "text" || kind == "both" || own_gtk_;
    own_png_ = kind == "image" || kind == "both";
    if (!own_text_ && !own_png_) {
      emit({{"event", "error"}, {"message", "own needs text, image or both"}});
      return;
    }
    clip_text_ = text;
    own_time_ = server_time();
    // The server silently ignores this request when the time is older than the last change of the
    // selection. Asking for the owner afterwards is therefore the way to learn whether it worked,
    // and it decides between owned and own_failed.
    XSetSelectionOwner(dpy_, clipboard_, win_, own_time_);
    const bool ok = XGetSelectionOwner(dpy_, clipboard_) == win_;
    json names = json::array();
    for (Atom a : offered()) {
      char* n = XGetAtomName(dpy_, a);
      names.push_back(n != nullptr ? n : "");
      if (n != nullptr) XFree(n);
    }
    emit({{"event", ok ? "owned" : "own_failed"}, {"targets", names}});
    owning_ = ok;
  }

  // Answers every request with a SelectionNotify, because the requestor waits for one. The reply
  // starts as a refusal, with property None, and names a property only after data has been stored,
  // so the requestor never looks before the data is there.
  void on_selection_request(const XSelectionRequestEvent& r) {
    if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy_;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Old clients may leave the property out; by convention the target's name then serves as the
    // property.
    const Atom prop = r.property != None ? r.property : r.target;
    const auto list = offered();
    const bool offered_target = std::find(list.begin(), list.end(), r.target) != list.end();
    char* tname = XGetAtomName(dpy_, r.target);
    emit({{"event", "selection_request"}, {"target", tname != nullptr ? tname : ""}});
    if (tname != nullptr) XFree(tname);
    if (owning_ && r.selection == clipboard_ && offered_target) {
      if (r.target == targets_) {
        // Format 32 data is passed as an array of longs. Atom is an unsigned long, so the vector
        // can be handed over directly.
        XChangeProperty(dpy_, r.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      } else if (r.target == timestamp_) {
        // Tells the requestor since when the selection has been owned; this must be the time given
        // to XSetSelectionOwner.
        const long t = static_cast<long>(own_time_);
        XChangeProperty(dpy_, r.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&t), 1);
      } else if (r.target == png_) {
        static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        XChangeProperty(dpy_, r.requestor, prop, png_, 8, PropModeReplace, png, sizeof png);
      } else if (r.target == XA_STRING || r.target == compound_) {
        const std::string bytes = utf8_to_latin1(clip_text_);
        XChangeProperty(dpy_, r.requestor, prop, r.target == compound_ ? compound_ : XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      } else {
        // TEXT leaves the encoding to the owner, so the reply names the real type, UTF8_STRING,
        // instead of repeating TEXT.
        const Atom type = r.target == text_ ? utf8_ : r.target;
        XChangeProperty(dpy_, r.requestor, prop, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(clip_text_.data()),
                        static_cast<int>(clip_text_.size()));
      }
      reply.property = prop;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy_);
  }

  // ---- the minimal window manager ---------------------------------------
  static int wm_error(Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) fail("another window manager is running");
    return 0;
  }

  void become_wm() {
    XSetErrorHandler(wm_error);
    // One client at a time may select SubstructureRedirectMask on the root; a second gets
    // BadAccess. Errors arrive asynchronously, so the XSync must come before the handler is
    // replaced, or the refusal would be swallowed by the silent one.
    XSelectInput(dpy_, root_, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(dpy_, False);
    // From here on errors about foreign windows that went away are normal.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The check window of EWMH: the root and the window itself both carry a property naming it,
    // which lets clients tell a running manager from a leftover root property.
    check_ = XCreateSimpleWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty(dpy_, check_, net_check_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    XChangeProperty(dpy_, check_, net_name_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>("x_target"), 8);
    XChangeProperty(dpy_, root_, net_check_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check_), 1);
    const Atom supported[] = {net_active_, net_check_, net_clients_, net_name_};
    XChangeProperty(dpy_, root_, net_supported_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 4);
    set_active(None);
    publish_clients();
  }

  void set_active(Window w) {
    XChangeProperty(dpy_, root_, net_active_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&w), 1);
    XFlush(dpy_);
  }

  void publish_clients() {
    XChangeProperty(dpy_, root_, net_clients_, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(clients_.data()), static_cast<int>(clients_.size()));
  }

  // Raises and focuses a window and then publishes it as active. The XSync makes the server
  // process all of this before the activated line is logged.
  void activate(Window w) {
    XRaiseWindow(dpy_, w);
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    set_active(w);
    XSync(dpy_, False);
    emit({{"event", "activated"}, {"window", w}});
  }

  void forget_client(Window w) {
    const auto it = std::find(clients_.begin(), clients_.end(), w);
    // A window that is unmapped and then destroyed is reported twice; the second call finds
    // nothing and changes nothing.
    if (it == clients_.end()) return;
    clients_.erase(it);
    publish_clients();
    Window active = None;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, root_, net_active_, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (count == 1) active = *reinterpret_cast<Window*>(data);
      XFree(data);
    }
    // The active window is cleared only if it is the one that went away, so closing a background
    // window leaves the property alone.
    if (active == w) set_active(None);
  }

  void handle_wm(XEvent& ev) {
    switch (ev.type) {
      case MapRequest: {
        const Window w = ev.xmaprequest.window;
        // A map request from another client is held back by the server until the manager maps the
        // window itself. The client's own window is not redirected this way, which is why
        // on_mapped() publishes it as active.
        XMapWindow(dpy_, w);
        if (std::find(clients_.begin(), clients_.end(), w) == clients_.end()) {
          clients_.push_back(w);
          publish_clients();
        }
        if (w != win_) activate(w);
        break;
      }
      case ConfigureRequest: {
        const auto& c = ev.xconfigurerequest;
        XWindowChanges ch{};
        ch.x = c.x;
        ch.y = c.y;
        ch.width = c.width;
        ch.height = c.height;
        ch.border_width = c.border_width;
        ch.sibling = c.above;
        ch.stack_mode = c.detail;
        // Grants the request unchanged. value_mask says which fields the client set, so the others
        // are ignored although they are all copied.
        XConfigureWindow(dpy_, c.window, static_cast<unsigned>(c.value_mask), &ch);
        break;
      }
      case ClientMessage:
        // An activation message is sent to the root but names the window to activate in its window
        // field.
        if (ev.xclient.message_type == net_active_ && ev.xclient.window != root_) activate(ev.xclient.window);
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.event == root_) forget_client(ev.xdestroywindow.window);
        break;
      case UnmapNotify:
        if (ev.xunmap.event == root_) forget_client(ev.xunmap.window);
        break;
      default:
        break;
    }
  }

  // ---- commands from standard input -------------------------------------
  void command(const std::string& line) {
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (verb.empty()) return;
    if (verb == "own") {
      const size_t sp2 = rest.find(' ');
      own(rest.substr(0, sp2), sp2 == std::string::npos ? "" : rest.substr(sp2 + 1));
    } else if (verb == "disown") {
      // If this client was the owner, the server also sends it a SelectionClear, so a
      // selection_lost line follows the disowned one.
      XSetSelectionOwner(dpy_, clipboard_, None, server_time());
      XSync(dpy_, False);
      owning_ = false;
      emit({{"event", "disowned"}});
    } else if (verb == "delay") {
      // A word that is not a number reads as 0, which switches the delay off.
      delay_ms_ = std::atoi(rest.c_str());
      emit({{"event", "delay"}, {"ms", delay_ms_}});
    } else if (verb == "focus") {
      if (win_ != None) {
        XRaiseWindow(dpy_, win_);
        XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
        if (opt_.wm) set_active(win_);
        XSync(dpy_, False);
      }
      emit({{"event", "focused"}, {"window", win_}});
    } else if (verb == "paste") {
      const Atom target = rest.empty() ? utf8_ : XInternAtom(dpy_, rest.c_str(), False);
      if (win_ != None) request_paste(target, server_time());
    } else if (verb == "paste_delay") {
      paste_delay_ms_ = std::atoi(rest.c_str());
      emit({{"event", "paste_delay"}, {"ms", paste_delay_ms_}});
    } else if (verb == "ping") {
      // Every event the server sent before the round trip is handled (and
      // logged) before the answer.
      XSync(dpy_, False);
      while (XPending(dpy_) > 0 && !gone_) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      emit({{"event", "pong"}, {"text", rest}});
    } else if (verb == "destroy" || verb == "quit") {
      if (win_ != None) XDestroyWindow(dpy_, win_);
      // Makes the server carry out the destruction before the line says so.
      XSync(dpy_, False);
      emit({{"event", "destroyed"}});
      gone_ = true;
    } else {
      emit({{"event", "error"}, {"message", "unknown command " + verb}});
    }
  }

  // With --wm an event goes through the manager part first and then through the client part, since
  // both roles share one connection and an event may concern either.
  void handle(XEvent& ev) {
    if (opt_.wm) handle_wm(ev);
    switch (ev.type) {
      case MapNotify:
        if (ev.xmap.window == win_) on_mapped();
        break;
      case MappingNotify:
        // Characters typed on remapped spare keycodes need the new map.
        XRefreshKeyboardMapping(&ev.xmapping);
        break;
      case KeyPress:
        key(ev.xkey, true);
        break;
      case KeyRelease:
        key(ev.xkey, false);
        break;
      case ButtonPress:
        button(ev.xbutton, true);
        break;
      case ButtonRelease:
        button(ev.xbutton, false);
        break;
      case FocusIn:
      case FocusOut:
        // Events with detail NotifyPointer come from the pointer's position while the focus is
        // elsewhere, so they are not logged as focus changes of the window.
        if (ev.xfocus.window == win_ && ev.xfocus.detail != NotifyPointer)
          emit({{"event", ev.type == FocusIn ? "focus_in" : "focus_out"}});
        break;
      case SelectionNotify:
        on_selection_notify(ev.xselection);
        break;
      case SelectionRequest:
        on_selection_request(ev.xselectionrequest);
        break;
      case SelectionClear:
        if (ev.xselectionclear.selection == clipboard_) {
          owning_ = false;
          emit({{"event", "selection_lost"}});
        }
        break;
      case PropertyNotify:
        on_property(ev.xproperty);
        break;
      case ClientMessage:
        if (ev.xclient.window == win_ && ev.xclient.message_type == wm_protocols_ &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete_)
          gone_ = true;
        break;
      default:
        break;
    }
  }

  Options opt_;
  Display* dpy_ = nullptr;
  Window root_ = None, win_ = None, check_ = None;
  bool ready_ = false, gone_ = false;
  Atom multiple_, save_targets_;
  Atom clipboard_, targets_, timestamp_, utf8_, text_, compound_, plain_, plain_utf8_, png_, incr_, paste_prop_,
      stamp_prop_, net_name_, net_active_, net_supported_, net_check_, net_clients_, wm_protocols_, wm_delete_;
  // Pasting.
  Atom paste_target_ = None;
  Time paste_time_ = CurrentTime;
  std::optional<std::string> incr_data_;
  Atom incr_type_ = None;
  // Owning.
  bool owning_ = false, own_text_ = false, own_png_ = false, own_gtk_ = false;
  int paste_delay_ms_ = 0;
  std::string clip_text_;
  Time own_time_ = CurrentTime;
  int delay_ms_ = 0;
  // Window manager.
  std::vector<Window> clients_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_options(argc, argv);
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // If the reader of the log goes away, a write fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Target target(opt);
  target.start();
  return target.run();
}
