// Key injection through XTest. Chords press the keycodes of their keys'
// keysyms. Characters have no keys of their own: each distinct character of
// a batch is put on a spare keycode (one the keymap leaves empty), mapped at
// every level to the character's keysym, and that keycode is pressed. A text
// with more distinct characters than there are spare keycodes goes in
// batches; a keycode typed in the previous batch is remapped only after the
// server has the earlier events and a short settle, so that a client reading
// the mapping late never turns them into the wrong character.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/input/inject.hpp"
#include "platform/input/ledger.hpp"
#include "platform/input/vk.hpp"

namespace platform::input {
namespace {

void on_lost_display(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

constexpr auto kHeldKeyWait = std::chrono::seconds(1);
constexpr auto kHeldKeyPoll = std::chrono::milliseconds(10);

KeySym chord_keysym(std::uint16_t vk) {
  switch (vk) {
    case VK_CONTROL: case VK_LCONTROL: return XK_Control_L;
    case VK_RCONTROL: return XK_Control_R;
    case VK_SHIFT: case VK_LSHIFT: return XK_Shift_L;
    case VK_RSHIFT: return XK_Shift_R;
    case VK_MENU: case VK_LMENU: return XK_Alt_L;
    case VK_RMENU: return XK_Alt_R;
    case VK_LWIN: return XK_Super_L;
    case VK_RWIN: return XK_Super_R;
    case VK_INSERT: return XK_Insert;
    case VK_RETURN: return XK_Return;
    case VK_TAB: return XK_Tab;
    case VK_ESCAPE: return XK_Escape;
    case VK_V: return XK_v;
    case VK_Z: return XK_z;
    default: return NoSymbol;
  }
}

// The keysym that types a code point.
KeySym char_keysym(char32_t cp) {
  if (cp == U'\n' || cp == U'\r') return XK_Return;
  if (cp == U'\t') return XK_Tab;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 + cp;
}

struct Char {
  KeySym sym = NoSymbol;  // NoSymbol: records that make no event
  std::size_t records = 0;
};

// The characters of a run of Unicode records: the units of the key-down
// records reassembled into code points (an unpaired surrogate becomes
// U+FFFD); each key-up record belongs to the character before it.
std::vector<Char> reassemble(std::span<const InputRecord> run) {
  std::vector<Char> chars;
  std::optional<std::uint16_t> high;
  std::size_t high_records = 0;
  auto flush_high = [&] {
    if (high) chars.push_back({char_keysym(0xFFFD), high_records});
    high.reset();
    high_records = 0;
  };
  for (const auto& r : run) {
    const std::uint16_t u = r.scan;
    if (r.flags & KEYEVENTF_KEYUP) {
      if (high) ++high_records;
      else if (!chars.empty()) ++chars.back().records;
      else chars.push_back({NoSymbol, 1});
      continue;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      flush_high();
      high = u;
      high_records = 1;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      if (high) {
        const char32_t cp = 0x10000 + ((char32_t(*high) - 0xD800) << 10) + (u - 0xDC00);
        chars.push_back({char_keysym(cp), high_records + 1});
        high.reset();
        high_records = 0;
      } else {
        chars.push_back({char_keysym(0xFFFD), 1});
      }
    } else {
      flush_high();
      chars.push_back({char_keysym(u), 1});
    }
  }
  flush_high();
  return chars;
}

class X11Injector final : public KeyInjector {
 public:
  X11Injector(clock::Sleeper& sleeper, clock::Duration settle) : sleeper_(sleeper), settle_(settle) {}

  std::size_t send_input(std::span<const InputRecord> records) override {
    std::lock_guard lock(mutex_);
    if (!connect()) return 0;
    wait_keys_released();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < records.size();) {
      const bool unicode = records[i].flags & KEYEVENTF_UNICODE;
      std::size_t j = i;
      while (j < records.size() && bool(records[j].flags & KEYEVENTF_UNICODE) == unicode) ++j;
      const auto run = records.subspan(i, j - i);
      const std::size_t done = unicode ? send_text(run) : send_keys(run);
      sent += done;
      if (done < run.size()) break;
      i = j;
    }
    return sent;
  }

 private:
  bool connect() {
    if (dpy_ != nullptr && !lost_) return true;
    // A display that was lost is left as it is: Xlib allows nothing more on
    // it, closing included.
    dpy_ = nullptr;
    lost_ = false;
    mapped_.clear();
    spare_.clear();
    keys_.clear();
    typed_.clear();
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) return false;
    XSetIOErrorExitHandler(dpy, on_lost_display, &lost_);
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
      XCloseDisplay(dpy);
      return false;
    }
    dpy_ = dpy;
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    // Spare keycodes an earlier injector (of this or an earlier run) took
    // over still carry their last characters: the root window lists them,
    // so they stay spare and never pass for real keys.
    const Atom claimed_atom = XInternAtom(dpy_, "_VOCARIN_SPARE_KEYCODES", False);
    std::set<KeyCode> claimed;
    {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), claimed_atom, 0, 256, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr) {
        if (type == XA_CARDINAL && format == 32)
          for (unsigned long i = 0; i < count; ++i) {
            const long kc = reinterpret_cast<long*>(data)[i];
            if (kc >= min && kc <= max) claimed.insert(static_cast<KeyCode>(kc));
          }
        XFree(data);
      }
    }
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per);
    if (syms != nullptr) {
      for (int kc = min; kc <= max; ++kc) {
        const KeySym* row = syms + static_cast<std::ptrdiff_t>(kc - min) * per;
        const auto code = static_cast<KeyCode>(kc);
        if (claimed.contains(code)) {
          spare_.push_back(code);
          if (row[0] != NoSymbol) mapped_.try_emplace(row[0], code);  // typed as it is, until remapped
        } else if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; })) {
          spare_.push_back(code);
        }
      }
      // Chords press the keys of the keymap, never a spare keycode (Xlib's
      // cached map on this connection does not see our own remaps); a
      // keysym's key on its lowest level wins.
      const std::set<KeyCode> spare(spare_.begin(), spare_.end());
      for (int level = 0; level < per; ++level)
        for (int kc = min; kc <= max; ++kc) {
          const KeySym sym = syms[static_cast<std::ptrdiff_t>(kc - min) * per + level];
          if (sym != NoSymbol && !spare.contains(static_cast<KeyCode>(kc)))
            keys_.try_emplace(sym, static_cast<KeyCode>(kc));
        }
      XFree(syms);
    }
    std::vector<long> list(spare_.begin(), spare_.end());
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), claimed_atom, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
    XSync(dpy_, False);
    return !lost_;
  }

  // While a key of a hotkey is held, the hotkey listener's passive grab is
  // active and the server gives every key event to the listener instead of
  // the focused window: an undo's ctrl+z sent while the z of ctrl+alt+z is
  // still down would be lost (and its z would only repeat the held one).
  // Injection therefore waits, a bounded while, until no key but the
  // modifiers is down; modifiers are the caller's to wait for.
  void wait_keys_released() {
    std::set<KeyCode> modifiers;
    if (XModifierKeymap* map = XGetModifierMapping(dpy_)) {
      for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (map->modifiermap[i] != 0) modifiers.insert(map->modifiermap[i]);
      XFreeModifiermap(map);
    }
    const auto deadline = std::chrono::steady_clock::now() + kHeldKeyWait;
    while (!lost_) {
      char keys[32] = {};
      XQueryKeymap(dpy_, keys);
      bool held = false;
      for (unsigned kc = 8; kc < 256 && !held; ++kc)
        held = (keys[kc / 8] & (1 << (kc % 8))) != 0 && !modifiers.contains(static_cast<KeyCode>(kc));
      if (!held || std::chrono::steady_clock::now() >= deadline) return;
      sleeper_.sleep_for(kHeldKeyPoll);
    }
  }

  // Sends the events and waits until the server has them; false when the
  // display went away.
  bool send(const std::vector<std::pair<KeyCode, bool>>& events) {
    for (const auto& [kc, press] : events) ledger::note(kc, press);
    for (const auto& [kc, press] : events) XTestFakeKeyEvent(dpy_, kc, press ? True : False, CurrentTime);
    XSync(dpy_, False);
    return !lost_;
  }

  std::size_t send_keys(std::span<const InputRecord> run) {
    std::vector<std::pair<KeyCode, bool>> events;
    for (const auto& r : run) {
      const KeySym sym = chord_keysym(r.vk);
      const auto it = keys_.find(sym);
      if (sym == NoSymbol || it == keys_.end()) break;
      const KeyCode kc = it->second;
      events.emplace_back(kc, !(r.flags & KEYEVENTF_KEYUP));
    }
    if (events.empty()) return 0;
    return send(events) ? events.size() : 0;
  }

  std::size_t send_text(std::span<const InputRecord> run) {
    const auto chars = reassemble(run);
    std::size_t sent = 0;
    for (std::size_t pos = 0; pos < chars.size();) {
      std::map<KeySym, KeyCode> batch;
      std::set<KeyCode> claimed;
      std::vector<std::pair<KeyCode, KeySym>> remaps;
      std::size_t end = pos;
      for (; end < chars.size(); ++end) {
        const KeySym sym = chars[end].sym;
        if (sym == NoSymbol || batch.contains(sym)) continue;
        if (auto it = mapped_.find(sym); it != mapped_.end() && !claimed.contains(it->second)) {
          batch[sym] = it->second;
          claimed.insert(it->second);
          continue;
        }
        const auto kc = free_keycode(claimed);
        if (!kc) break;
        remaps.emplace_back(*kc, sym);
        claimed.insert(*kc);
        batch[sym] = *kc;
      }
      if (end == pos) return sent;  // no spare keycode at all
      if (!remaps.empty() && !remap(remaps)) return sent;
      std::vector<std::pair<KeyCode, bool>> events;
      std::size_t records = 0;
      for (std::size_t k = pos; k < end; ++k) {
        records += chars[k].records;
        if (chars[k].sym == NoSymbol) continue;
        const KeyCode kc = batch.at(chars[k].sym);
        events.emplace_back(kc, true);
        events.emplace_back(kc, false);
        typed_.insert(kc);
      }
      if (!events.empty()) {
        if (!send(events)) return sent;
        last_sent_ = std::chrono::steady_clock::now();
      }
      sent += records;
      pos = end;
    }
    return sent;
  }

  // The next spare keycode not used by this batch, round robin, so the
  // keycodes typed last are remapped last.
  std::optional<KeyCode> free_keycode(const std::set<KeyCode>& claimed) {
    for (std::size_t n = 0; n < spare_.size(); ++n) {
      const KeyCode kc = spare_[cursor_ % spare_.size()];
      ++cursor_;
      if (!claimed.contains(kc)) return kc;
    }
    return std::nullopt;
  }

  // All remaps of a batch in one XChangeKeyboardMapping over the keycode
  // range they span (keycodes in between keep their keysyms).
  bool remap(const std::vector<std::pair<KeyCode, KeySym>>& remaps) {
    const bool retyping = std::any_of(remaps.begin(), remaps.end(),
                                      [&](const auto& r) { return typed_.contains(r.first); });
    if (retyping) {
      XSync(dpy_, False);
      if (std::chrono::steady_clock::now() - last_sent_ < settle_) sleeper_.sleep_for(settle_);
      typed_.clear();
    }
    KeyCode lo = 255, hi = 0;
    for (const auto& [kc, sym] : remaps) {
      lo = std::min(lo, kc);
      hi = std::max(hi, kc);
    }
    const int count = hi - lo + 1;
    int per = 0;
    KeySym* current = XGetKeyboardMapping(dpy_, lo, count, &per);
    if (current == nullptr || per <= 0) {
      if (current != nullptr) XFree(current);
      return false;
    }
    std::vector<KeySym> table(current, current + static_cast<std::ptrdiff_t>(count) * per);
    XFree(current);
    for (const auto& [kc, sym] : remaps) {
      std::fill_n(table.begin() + static_cast<std::ptrdiff_t>(kc - lo) * per, per, sym);
      for (auto it = mapped_.begin(); it != mapped_.end();) {
        if (it->second == kc) it = mapped_.erase(it);
        else ++it;
      }
      mapped_[sym] = kc;
    }
    XChangeKeyboardMapping(dpy_, lo, per, table.data(), count);
    XSync(dpy_, False);
    return !lost_;
  }

  clock::Sleeper& sleeper_;
  const clock::Duration settle_;
  std::mutex mutex_;
  Display* dpy_ = nullptr;
  bool lost_ = false;
  std::vector<KeyCode> spare_;
  std::size_t cursor_ = 0;
  std::map<KeySym, KeyCode> mapped_;
  std::map<KeySym, KeyCode> keys_;  // the keymap at connection, lowest level first
  std::set<KeyCode> typed_;  // typed since the last settle
  std::chrono::steady_clock::time_point last_sent_{};
};

}  // namespace

std::shared_ptr<KeyInjector> make_x11_injector(clock::Sleeper& sleeper, clock::Duration settle) {
  return std::make_shared<X11Injector>(sleeper, settle);
}

}  // namespace platform::input
