// Insertion over scripted layers: a clipboard, a keyboard and windows, on
// a test clock whose sleeps pass at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "paste/primitives.hpp"
#include "paste/state.hpp"
#include "platform/clipboard/fake/fake_clipboard.hpp"
#include "platform/input/fake/fake_keyboard.hpp"
#include "platform/input/vk.hpp"
#include "platform/unicode/utf16.hpp"
#include "platform/windows/focus/fake/fake_focus.hpp"

namespace vocarin::paste::testing {

inline constexpr WindowHandle kTarget = 0x400001, kOther = 0x400002;

// A clock that moves only when told to.
class FrozenClock final : public platform::clock::Clock {
 public:
  platform::clock::Instant now() const override { return platform::clock::Instant::from_nanos(ns_); }
  void advance(platform::clock::Duration d) { ns_ += d.count(); }

 private:
  std::int64_t ns_ = 1'000'000'000'000;
};

struct Rig {
  platform::clock::TestClock clock;
  platform::clock::TestSleeper sleeper{clock};
  std::shared_ptr<platform::clipboard::fake::FakeClipboard> clip =
      std::make_shared<platform::clipboard::fake::FakeClipboard>(clock);
  std::shared_ptr<platform::input::fake::FakeKeyboard> keys = std::make_shared<platform::input::fake::FakeKeyboard>();
  std::shared_ptr<platform::windows::focus::fake::FakeFocus> focus =
      std::make_shared<platform::windows::focus::fake::FakeFocus>();

  Rig() {
    focus->add_window(kTarget, u"Редактор");
    focus->add_window(kOther, u"Другое");
    focus->set_foreground(kTarget);
  }

  PasteSystem sys() { return PasteSystem{clip, keys, keys, focus, &clock, &sleeper}; }

  // Virtual time slept so far.
  platform::clock::Duration slept() const { return clock.offset(); }

  // What the keyboard received: the text typed through Unicode records and
  // the chords (their key-down VKs) in order.
  std::string typed() const {
    std::u16string units;
    for (const auto& batch : keys->batches())
      for (const auto& r : batch)
        if ((r.flags & platform::input::KEYEVENTF_UNICODE) && !(r.flags & platform::input::KEYEVENTF_KEYUP))
          units += static_cast<char16_t>(r.scan);
    return platform::unicode::utf16_to_utf8(units);
  }
  std::vector<std::vector<std::uint16_t>> chords() const {
    std::vector<std::vector<std::uint16_t>> out;
    for (const auto& batch : keys->batches()) {
      if (batch.empty() || (batch.front().flags & platform::input::KEYEVENTF_UNICODE)) continue;
      std::vector<std::uint16_t> downs;
      for (const auto& r : batch)
        if (!(r.flags & platform::input::KEYEVENTF_KEYUP)) downs.push_back(r.vk);
      out.push_back(downs);
    }
    return out;
  }
  std::optional<std::string> clipboard_text() const {
    auto t = clip->text();
    if (!t) return std::nullopt;
    return platform::unicode::utf16_to_utf8(*t);
  }
};

}  // namespace vocarin::paste::testing
