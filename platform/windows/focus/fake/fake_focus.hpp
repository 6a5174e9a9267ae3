// Scriptable windows for insertion tests: which window is in front, which
// exist, their titles; windows that never come to the front; a switch of
// the foreground window after a number of reads.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/windows/focus/focus.hpp"

namespace platform::windows::focus::fake {

class FakeFocus final : public Focus {
 public:
  WindowHandle foreground_window() override;
  bool is_window(WindowHandle window) override;
  void set_foreground_window(WindowHandle window) override;
  std::u16string window_text(WindowHandle window, std::size_t max_units) override;

  // A window that exists, with a title.
  void add_window(WindowHandle window, std::u16string title = u"");
  void remove_window(WindowHandle window);
  void set_foreground(WindowHandle window);
  // set_foreground_window leaves this window where it is.
  void refuse_focus(WindowHandle window);
  // After `reads` more reads of the foreground window, `window` is in front.
  void switch_after(int reads, WindowHandle window);
  int activations() const;

 private:
  mutable std::mutex mutex_;
  std::map<WindowHandle, std::u16string> windows_;
  std::set<WindowHandle> refused_;
  WindowHandle foreground_ = 0;
  int switch_reads_ = -1;
  WindowHandle switch_to_ = 0;
  int activations_ = 0;
};

}  // namespace platform::windows::focus::fake
