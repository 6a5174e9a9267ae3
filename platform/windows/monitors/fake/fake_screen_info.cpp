/*
 * Answers screen queries from a pointer position and monitor list held in memory, with each read
 * and write under one mutex, so setters and queries may run on different threads.
 */
#include "platform/windows/monitors/fake/fake_screen_info.hpp"

namespace platform::windows::monitors {

std::optional<Point> FakeScreenInfo::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::optional<Monitor> FakeScreenInfo::monitor_from_point(Point p) {
  std::lock_guard lock(mutex_);
  // Where bounds overlap, the monitor earlier in the list wins.
  for (const auto& m : monitors_)
    if (m.bounds.contains(p)) return m;
  return std::nullopt;
}

std::optional<Monitor> FakeScreenInfo::primary_monitor() {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_)
    if (m.primary) return m;
  if (!monitors_.empty()) return monitors_.front();
  return std::nullopt;
}

void FakeScreenInfo::set_cursor(std::optional<Point> p) {
  std::lock_guard lock(mutex_);
  cursor_ = p;
}

void FakeScreenInfo::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

}  // namespace platform::windows::monitors
