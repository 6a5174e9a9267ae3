// The X11 hook host. XInput2 raw events (announced as XI 2.2, so they reach
// us whatever grabs other clients hold, XTest input included) on the root
// window, for the master devices only, are the hook inputs. A raw key event
// from the XTest device that matches the own-input ledger is our own
// injection and reaches the hook tagged.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <cstring>
#include <map>

#include "platform/input/key_state.hpp"
#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"
#include "platform/input/x11/x11_host.hpp"

namespace platform::input::x11 {
namespace {

void on_lost_display(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

class X11Host final : public HookHost {
 public:
  static std::expected<std::unique_ptr<HookHost>, std::string> make() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return std::unexpected(std::string("cannot open the X display"));
    auto host = std::unique_ptr<X11Host>(new X11Host(dpy));
    // A lost display ends the listener, never the process.
    XSetIOErrorExitHandler(dpy, on_lost_display, &host->lost_);
    int event = 0, error = 0;
    if (!XQueryExtension(dpy, "XInputExtension", &host->xi_opcode_, &event, &error))
      return std::unexpected(std::string("the X server has no XInput extension"));
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
      return std::unexpected(std::string("the X server lacks XInput 2.2"));
    host->find_xtest_device();
    return host;
  }

  ~X11Host() override { XCloseDisplay(dpy_); }

  std::expected<HookHandle, std::string> install_keyboard_hook(KeyboardProc proc) override {
    if (auto ok = select(); !ok) return std::unexpected(ok.error());
    const HookHandle h = ++next_;
    keyboard_[h] = std::move(proc);
    return h;
  }

  std::expected<HookHandle, std::string> install_mouse_hook(MouseProc proc) override {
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
      if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_) continue;
      if (!XGetEventData(dpy_, &ev.xcookie)) continue;
      dispatch(ev.xcookie.evtype, static_cast<const XIRawEvent*>(ev.xcookie.data));
      XFreeEventData(dpy_, &ev.xcookie);
    }
    if (lost_) result.quit = true;
    return result;
  }

  void seed_key_state() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    for (unsigned kc = 0; kc < 256; ++kc) held_[kc] = (keys[kc / 8] & (1 << (kc % 8))) != 0;
  }

  void wait_for_input(std::chrono::milliseconds timeout) override {
    if (lost_ || XPending(dpy_) > 0) return;
    pollfd fd{ConnectionNumber(dpy_), POLLIN, 0};
    poll(&fd, 1, static_cast<int>(timeout.count()));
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

  bool create_system_watcher(WatcherProc) override { return false; }
  void destroy_system_watcher() override {}

  void set_swallow_candidates(const SwallowCandidates& candidates) override { candidates_ = candidates; }

 private:
  explicit X11Host(Display* dpy) : dpy_(dpy) {}

  std::expected<void, std::string> select() {
    if (lost_) return std::unexpected(std::string("the X display is gone"));
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    if (XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1) != Success)
      return std::unexpected(std::string("cannot select XInput raw events"));
    seed_key_state();
    return {};
  }

  void find_xtest_device() {
    int count = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &count);
    for (int i = 0; i < count; ++i)
      if (info[i].use == XISlaveKeyboard && std::strstr(info[i].name, "XTEST") != nullptr)
        xtest_keyboard_ = info[i].deviceid;
    if (info != nullptr) XIFreeDeviceInfo(info);
  }

  void dispatch(int type, const XIRawEvent* raw) {
    if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
      const bool press = type == XI_RawKeyPress;
      const auto keycode = static_cast<unsigned>(raw->detail);
      if (keycode < 256) held_[keycode] = press;
      KeyboardRecord r = translate_keycode(dpy_, keycode, press);
      if (raw->sourceid == xtest_keyboard_ && ledger::take(keycode, press))
        r.extra_info = static_cast<std::uintptr_t>(INJECTED_TAG);
      if (!keyboard_.empty()) keyboard_.rbegin()->second(r);
      return;
    }
    if (type == XI_RawButtonPress || type == XI_RawButtonRelease) {
      const bool press = type == XI_RawButtonPress;
      MouseRecord r;
      switch (raw->detail) {
        case 1: r.message = press ? WM_LBUTTONDOWN : WM_LBUTTONUP; break;
        case 2: r.message = press ? WM_MBUTTONDOWN : WM_MBUTTONUP; break;
        case 3: r.message = press ? WM_RBUTTONDOWN : WM_RBUTTONUP; break;
        case 8:
        case 9:
          r.message = press ? WM_XBUTTONDOWN : WM_XBUTTONUP;
          r.mouse_data = static_cast<std::uint32_t>(raw->detail == 8 ? XBUTTON1 : XBUTTON2) << 16;
          break;
        default: return;  // the wheel (4-7) and beyond are never reported
      }
      if (!mouse_.empty()) mouse_.rbegin()->second(r);
    }
  }

  Display* dpy_;
  bool lost_ = false;
  int xi_opcode_ = 0;
  int xtest_keyboard_ = -1;
  HookHandle next_ = 0;
  std::map<HookHandle, KeyboardProc> keyboard_;
  std::map<HookHandle, MouseProc> mouse_;
  SwallowCandidates candidates_;
  bool held_[256] = {};
};

}  // namespace

HookHostFactory host_factory() { return [] { return X11Host::make(); }; }

}  // namespace platform::input::x11
