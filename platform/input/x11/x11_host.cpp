// The X11 hook host. XInput2 raw events (announced as XI 2.2, so they reach
// us whatever grabs other clients hold, XTest input included) on the root
// window, for the master devices only, are the hook inputs. A raw key event
// from the XTest device that matches the own-input ledger is our own
// injection and reaches the hook tagged.
//
// X errors of our requests never reach Xlib's error handler, which belongs
// to the process (GTK installs its own): every request that can fail is
// made through XCB and checked here.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <format>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/input/key_state.hpp"
#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"
#include "platform/input/x11/x11_host.hpp"
#include "platform/windows/session/session.hpp"

namespace platform::input::x11 {
namespace {

void on_lost_display(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

class X11Host final : public HookHost {
 public:
  static std::expected<std::unique_ptr<HookHost>, std::string> make(
      windows::session::SessionWatcherFactory sessions) {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return std::unexpected(std::string("cannot open the X display"));
    auto host = std::unique_ptr<X11Host>(new X11Host(dpy, std::move(sessions)));
    // A lost display ends the listener, never the process.
    XSetIOErrorExitHandler(dpy, on_lost_display, &host->lost_);
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &host->xi_opcode_, &event, &error))
      return std::unexpected(std::string("the X server has no XInput extension"));
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
      return std::unexpected(std::string("the X server lacks XInput 2.2"));
    host->find_xtest_device();
    // A held key repeats; without detectable repeats the server puts a
    // release before each repeated press, and a grabbed key's release ends
    // the hook's press: a held hotkey would let go after the repeat delay.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy, True, &detectable);
    return host;
  }

  ~X11Host() override { XCloseDisplay(dpy_); }

  // The selection and the key state belong to the connection: they are
  // made at the first install and again when a hook replaces a live one
  // (a re-arm, as after a resume). A host handed over to another listener
  // has no hooks left and keeps both, so its key state stays in step with
  // the events still queued for it.
  std::expected<HookHandle, std::string> install_keyboard_hook(KeyboardProc proc) override {
    if (lost_) return std::unexpected(std::string("the X display is gone"));
    if (!selected_ || !keyboard_.empty())
      if (auto ok = select(); !ok) return std::unexpected(ok.error());
    const HookHandle h = ++next_;
    keyboard_[h] = std::move(proc);
    return h;
  }

  std::expected<HookHandle, std::string> install_mouse_hook(MouseProc proc) override {
    if (lost_) return std::unexpected(std::string("the X display is gone"));
    if (!selected_ || !mouse_.empty())
      if (auto ok = select(); !ok) return std::unexpected(ok.error());
    const HookHandle h = ++next_;
    mouse_[h] = std::move(proc);
    return h;
  }

  void remove_hook(HookHandle handle) override {
    keyboard_.erase(handle);
    mouse_.erase(handle);
  }

  PumpResult pump() override {
    PumpResult result;
    while (!lost_ && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress || ev.type == KeyRelease) {
        if (ev.type == KeyRelease) release_grabbed_key(ev.xkey.keycode);
        release_frozen_key(ev.xkey);
        continue;
      }
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        if (ev.type == ButtonRelease) release_grabbed_button(ev.xbutton.button);
        release_frozen_button(ev.xbutton);
        continue;
      }
      if (ev.type == MappingNotify) {
        // Another keymap: other keycodes may carry the keys, other
        // modifier bits the sides, so the grabs follow.
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request != MappingPointer) {
          table_.reset();
          grab();
        }
        continue;
      }
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(dpy_, &ev.xcookie)) continue;
      dispatch(ev.xcookie.evtype, static_cast<const XIRawEvent*>(ev.xcookie.data));
      XFreeEventData(dpy_, &ev.xcookie);
    }
    if (watcher_) watcher_->dispatch();
    if (lost_) result.quit = true;
    if (!lost_ && grab_failed_ && std::chrono::steady_clock::now() - grab_attempt_ >= std::chrono::seconds(1))
      grab();
    return result;
  }

  void seed_key_state() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (unsigned kc = 0; kc < 256; ++kc) held_[kc] = (keys[kc / 8] & (1 << (kc % 8))) != 0;
  }

  void wait_for_input(std::chrono::milliseconds timeout) override {
    if (lost_ || XPending(dpy_) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {watcher_ ? watcher_->fd() : -1, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(timeout.count()));
  }

  // No X11 menu opens on a lone Alt or Super release: nothing to break.
  unsigned send_menu_mask() override { return 2; }

  // Raw events arrive after the fact, so the keymap of the server may
  // already be ahead of the input being classified: the key state of a
  // hook is the one its own event stream has reached, seeded from the
  // keymap whenever the hooks are (re)installed, as after a resume.
  bool async_key_down(std::uint32_t vk) override {
    for (unsigned long sym : modifier_keysyms(vk))
      for (unsigned kc = 0; kc < 256; ++kc)
        if (held_[kc] && XkbKeycodeToKeysym(dpy_, static_cast<KeyCode>(kc), 0, 0) == sym) return true;
    return false;
  }

  // Without a system bus or logind the listener runs on unwatched.
  bool create_system_watcher(WatcherProc proc) override {
    if (!sessions_) return false;
    auto watcher = sessions_(std::move(proc));
    if (!watcher) return false;
    watcher_ = std::move(*watcher);
    return true;
  }
  void destroy_system_watcher() override { watcher_.reset(); }

  void set_swallow_candidates(const SwallowCandidates& candidates) override {
    candidates_ = candidates;
    grab();
  }

 private:
  X11Host(Display* dpy, windows::session::SessionWatcherFactory sessions)
      : dpy_(dpy), sessions_(std::move(sessions)) {}

  std::expected<void, std::string> select() {
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    struct {
      xcb_input_event_mask_t head;
      std::uint32_t bits;
    } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
    const xcb_void_cookie_t cookie = xcb_input_xi_select_events_checked(c, root(), 1, &mask.head);
    if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
      const unsigned code = err->error_code;
      std::free(err);
      return std::unexpected(std::format("cannot select XInput raw events: X error {}", code));
    }
    if (xcb_connection_has_error(c)) return std::unexpected(std::string("the X display is gone"));
    selected_ = true;
    seed_key_state();
    grab();
    return {};
  }

  xcb_window_t root() const { return static_cast<xcb_window_t>(DefaultRootWindow(dpy_)); }

  // X11 can only withhold input that a passive grab has frozen: the
  // candidates' keys are grabbed synchronously for the X masks their
  // modifiers can give (with Lock and Num Lock variants), and the hook's
  // verdict on the raw event decides whether the frozen input is dropped
  // or replayed to the focused window. Which X modifier a side sets is the
  // keymap's business (right Alt is Mod5 where it is AltGr), so the masks
  // come from the server's modifier map: what the grabs freeze is what the
  // listener reports as matching.
  struct Grab {
    bool button;
    unsigned code;
    unsigned mask;
    auto operator<=>(const Grab&) const = default;
  };

  // Per sided flag (by bit position), the X modifier bits of the keycodes
  // whose translation gives that flag; and Num Lock's bit.
  struct ModifierTable {
    unsigned bits[9] = {};
    unsigned num_lock = 0;
  };

  ModifierTable modifier_table() {
    ModifierTable table;
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map == nullptr) return table;
    for (int index = 0; index < 8; ++index) {
      for (int j = 0; j < map->max_keypermod; ++j) {
        const KeyCode kc = map->modifiermap[index * map->max_keypermod + j];
        if (kc == 0) continue;
        if (XkbKeycodeToKeysym(dpy_, kc, 0, 0) == XK_Num_Lock) table.num_lock |= 1u << index;
        const std::uint32_t flag = candidates_.modifier_of ? candidates_.modifier_of(translate_keycode(dpy_, kc, true)) : 0;
        if (flag != 0) table.bits[std::countr_zero(flag)] |= 1u << index;
      }
    }
    XFreeModifiermap(map);
    return table;
  }

  // The X masks that can stand for `sided` being held: per modifier pair,
  // each single bit its wanted sides set (a pair accepting either side is
  // one mask per distinct bit of either side's keys), combined over the
  // pairs. Empty when some wanted side has no key in the map.
  std::set<unsigned> masks_for(std::uint32_t sided, const ModifierTable& table) const {
    static constexpr std::uint32_t PAIRS[][2] = {{4, 128}, {8, 256}, {2, 64}, {1, 32}};
    std::set<unsigned> masks{0};
    for (const auto& [left, right] : PAIRS) {
      unsigned bits = 0;
      if (sided & left) bits |= table.bits[std::countr_zero(left)];
      if (sided & right) bits |= table.bits[std::countr_zero(right)];
      if (!(sided & (left | right))) continue;
      std::set<unsigned> next;
      for (unsigned m : masks)
        for (unsigned b = bits; b != 0; b &= b - 1) next.insert(m | (b & (0u - b)));
      masks = std::move(next);
    }
    return masks;
  }

  std::set<Grab> wanted_grabs() {
    std::set<Grab> wanted;
    if (candidates_.combos.empty() || !candidates_.key_of) return wanted;
    if (!table_) table_ = modifier_table();
    const ModifierTable& table = *table_;
    const unsigned lock_variants[] = {0, LockMask, table.num_lock, LockMask | table.num_lock};
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    auto want = [&](bool button, unsigned code, const std::set<unsigned>& masks) {
      for (unsigned mask : masks)
        for (unsigned extra : lock_variants) wanted.insert({button, code, mask | extra});
    };
    static constexpr unsigned BUTTONS[] = {1, 2, 3, 8, 9};
    for (const auto& combo : candidates_.combos) {
      // Fn is never held here: such a hotkey never matches.
      if (combo.modifiers & 16) continue;
      if (combo.key >= 0) {
        const auto masks = masks_for(combo.modifiers, table);
        for (int kc = min; kc <= max; ++kc)
          if (candidates_.key_of(translate_keycode(dpy_, static_cast<unsigned>(kc), true)) == combo.key)
            want(false, static_cast<unsigned>(kc), masks);
        if (candidates_.button_of)
          for (unsigned b : BUTTONS)
            if (candidates_.button_of(button_record(b, true)) == combo.key) want(true, b, masks);
      } else if (candidates_.modifier_of) {
        // A modifier-only hotkey: each of its modifier keys, with the masks
        // of the others.
        for (int kc = min; kc <= max; ++kc) {
          const std::uint32_t flag = candidates_.modifier_of(translate_keycode(dpy_, static_cast<unsigned>(kc), true));
          if (flag == 0 || !(combo.modifiers & flag)) continue;
          const std::uint32_t pair = flag & (4 | 128) ? (4 | 128) : flag & (8 | 256) ? (8 | 256)
                                     : flag & (2 | 64) ? (2 | 64) : (1 | 32);
          want(false, static_cast<unsigned>(kc), masks_for(combo.modifiers & ~pair, table));
        }
      }
    }
    return wanted;
  }

  // The grabs change by difference: the newly wanted are taken first, then
  // the unwanted released, so a key wanted before and after is never free
  // for a moment (as when the cancel key comes and goes).
  void grab() {
    grab_failed_ = false;
    grab_attempt_ = std::chrono::steady_clock::now();
    const std::set<Grab> wanted = wanted_grabs();
    xcb_connection_t* c = XGetXCBConnection(dpy_);
    for (const Grab& g : wanted) {
      if (grabs_.contains(g)) continue;
      const auto m = static_cast<std::uint16_t>(g.mask);
      const xcb_void_cookie_t cookie =
          g.button ? xcb_grab_button_checked(c, 0, root(), XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                             XCB_GRAB_MODE_SYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                             static_cast<std::uint8_t>(g.code), m)
                   : xcb_grab_key_checked(c, 0, root(), m, static_cast<xcb_keycode_t>(g.code), XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_SYNC);
      if (xcb_generic_error_t* err = xcb_request_check(c, cookie)) {
        // Another client holds it: observation goes on, swallowing of
        // this key waits for the retry.
        std::free(err);
        grab_failed_ = true;
      } else {
        grabs_.insert(g);
      }
    }
    for (auto it = grabs_.begin(); it != grabs_.end();) {
      if (wanted.contains(*it)) {
        ++it;
        continue;
      }
      const auto m = static_cast<std::uint16_t>(it->mask);
      if (it->button)
        xcb_ungrab_button(c, static_cast<std::uint8_t>(it->code), root(), m);
      else
        xcb_ungrab_key(c, static_cast<xcb_keycode_t>(it->code), root(), m);
      it = grabs_.erase(it);
    }
    XFlush(dpy_);
  }

  void release_frozen_key(const XKeyEvent& e) {
    const bool swallow = e.keycode < 256 && verdict_[e.keycode];
    XAllowEvents(dpy_, swallow ? AsyncKeyboard : ReplayKeyboard, e.time);
    XFlush(dpy_);
  }

  void release_frozen_button(const XButtonEvent& e) {
    const bool swallow = e.button < 16 && button_verdict_[e.button];
    XAllowEvents(dpy_, swallow ? AsyncPointer : ReplayPointer, e.time);
    XFlush(dpy_);
  }

  static MouseRecord button_record(unsigned button, bool press) {
    MouseRecord r;
    switch (button) {
      case 1: r.message = press ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
      case 2: r.message = press ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
      case 3: r.message = press ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
      case 8:
      case 9:
        r.message = press ? WM_XBUTTONDOWN : WM_XBUTTONUP;
        r.mouse_data = static_cast<std::uint32_t>(button == 8 ? XBUTTON1 : XBUTTON2) << 16;
        break;
      default: break;
    }
    return r;
  }

  void find_xtest_device() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr)
        xtest_keyboard_ = info[i].deviceid;
    if (info != nullptr) XIFreeDeviceInfo(info);
  }

  // While a swallowed key keeps our grab active, the server sends its
  // release to us as a core event and no raw event follows: the hook then
  // gets the release from the core event, or a held hotkey would never be
  // let go. Should a raw release still come, it is not reported twice.
  void release_grabbed_key(unsigned keycode) {
    if (keycode >= 256 || !held_[keycode]) return;
    hook_key(keycode, false, false);
    released_by_grab_[keycode] = true;
  }

  void release_grabbed_button(unsigned button) {
    if (button >= 16 || !button_held_[button]) return;
    hook_button(button, false);
    button_released_by_grab_[button] = true;
  }

  void hook_key(unsigned keycode, bool press, bool from_xtest) {
    if (keycode < 256) held_[keycode] = press;
    KeyboardRecord r = translate_keycode(dpy_, keycode, press);
    if (from_xtest && ledger::take(keycode, press)) r.extra_info = static_cast<std::uintptr_t>(INJECTED_TAG);
    const bool swallow = !keyboard_.empty() && keyboard_.rbegin()->second(r);
    if (keycode < 256) verdict_[keycode] = swallow;
  }

  void hook_button(unsigned button, bool press) {
    const MouseRecord r = button_record(button, press);
    if (r.message == 0) return;  // the wheel (4-7) and beyond are never reported
    if (button < 16) button_held_[button] = press;
    const bool swallow = !mouse_.empty() && mouse_.rbegin()->second(r);
    if (button < 16) button_verdict_[button] = swallow;
  }

  void dispatch(int type, const XIRawEvent* raw) {
    const auto detail = static_cast<unsigned>(raw->detail);
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      const bool press = type == XI_RawKeyPress;
      if (detail < 256 && std::exchange(released_by_grab_[detail], false) && !press) return;
      hook_key(detail, press, raw->sourceid == xtest_keyboard_);
      return;
    }
    if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
      const bool press = type == XI_RawButtonPress;
      if (detail < 16 && std::exchange(button_released_by_grab_[detail], false) && !press) return;
      hook_button(detail, press);
    }
  }

  Display* dpy_;
  bool lost_ = false;
  windows::session::SessionWatcherFactory sessions_;
  std::unique_ptr<windows::session::SessionWatcher> watcher_;
  int xi_opcode_ = 0;
  int xtest_keyboard_ = -1;
  HookHandle next_ = 0;
  std::map<HookHandle, KeyboardProc> keyboard_;
  std::map<HookHandle, MouseProc> mouse_;
  SwallowCandidates candidates_;
  bool selected_ = false;
  std::optional<ModifierTable> table_;
  bool held_[256] = {};
  bool verdict_[256] = {};
  bool button_verdict_[16] = {};
  bool released_by_grab_[256] = {};
  bool button_held_[16] = {};
  bool button_released_by_grab_[16] = {};
  std::set<Grab> grabs_;
  bool grab_failed_ = false;
  std::chrono::steady_clock::time_point grab_attempt_;
};

}  // namespace

HookHostFactory host_factory(windows::session::SessionWatcherFactory sessions) {
  return [sessions = std::move(sessions)] { return X11Host::make(sessions); };
}

HookHostFactory host_factory() { return host_factory(windows::session::open_logind_watcher); }

}  // namespace platform::input::x11
