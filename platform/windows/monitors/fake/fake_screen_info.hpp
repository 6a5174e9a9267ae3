// Screen facts set by a test.
#pragma once

#include <mutex>
#include <vector>

#include "platform/windows/monitors/monitors.hpp"

namespace platform::windows::monitors {

// Starts with no pointer position and no monitors, so every query gives nothing until a setter has
// run; results are copies that later changes leave alone.
class FakeScreenInfo final : public ScreenInfo {
 public:
  std::optional<Point> cursor_position() override;
  std::optional<Monitor> monitor_from_point(Point p) override;
  std::optional<Monitor> primary_monitor() override;

  void set_cursor(std::optional<Point> p);
  void set_monitors(std::vector<Monitor> monitors);

 private:
  std::mutex mutex_;
  std::optional<Point> cursor_;
  std::vector<Monitor> monitors_;
};

}  // namespace platform::windows::monitors
