/*
 * Plays a desktop from a small table of windows under one mutex. Tests script the table, the
 * refusals and a delayed switch; the code under test then reads and requests the foreground window
 * through the Focus interface.
 */
#include "platform/windows/focus/fake/fake_focus.hpp"

namespace platform::windows::focus::fake {

WindowHandle FakeFocus::foreground_window() {
  std::lock_guard lock(mutex_);
  // After switch_after(2, w) two reads return the old window and the third returns w. The counter
  // then rests at -1, which means no switch is pending.
  if (switch_reads_ >= 0 && switch_reads_-- == 0) foreground_ = switch_to_;
  return foreground_;
}

bool FakeFocus::is_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  return windows_.contains(window);
}

void FakeFocus::set_foreground_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  // Counts every request, including those for refused or unknown windows.
  ++activations_;
  if (windows_.contains(window) && !refused_.contains(window)) foreground_ = window;
}

std::u16string FakeFocus::window_text(WindowHandle window, std::size_t max_units) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(window);
  if (it == windows_.end()) return {};
  return it->second.substr(0, max_units);
}

void FakeFocus::add_window(WindowHandle window, std::u16string title) {
  std::lock_guard lock(mutex_);
  windows_[window] = std::move(title);
}

void FakeFocus::remove_window(WindowHandle window) {
  std::lock_guard lock(mutex_);
  windows_.erase(window);
  // A removed window cannot stay in front; 0 stands for none. Its refusal, if set, remains.
  if (foreground_ == window) foreground_ = 0;
}

void FakeFocus::set_foreground(WindowHandle window) {
  std::lock_guard lock(mutex_);
  // Sets the window directly, without consulting the table or the refusals.
  foreground_ = window;
}

void FakeFocus::refuse_focus(WindowHandle window) {
  std::lock_guard lock(mutex_);
  refused_.insert(window);
}

void FakeFocus::switch_after(int reads, WindowHandle window) {
  std::lock_guard lock(mutex_);
  switch_reads_ = reads;
  switch_to_ = window;
}

int FakeFocus::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

}  // namespace platform::windows::focus::fake
