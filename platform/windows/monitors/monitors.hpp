// The screen facts the overlay places itself by: the pointer position, the
// monitors with their work areas (the part not taken by panels) and their
// scale factors (physical pixels per device-independent pixel).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::windows::monitors {

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool contains(Point p) const {
    return p.x >= x && p.y >= y && std::int64_t{p.x} < std::int64_t{x} + width &&
           std::int64_t{p.y} < std::int64_t{y} + height;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect bounds;     // physical pixels
  Rect work_area;  // physical pixels, inside `bounds`
  double scale = 1.0;
  bool primary = false;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// Callable from any thread.
class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  // Nothing when the pointer position cannot be read.
  virtual std::optional<Point> cursor_position() = 0;
  // The monitor that contains the point; nothing when none does.
  virtual std::optional<Monitor> monitor_from_point(Point p) = 0;
  // The primary monitor (the first one when none is marked); nothing when
  // there is no monitor at all.
  virtual std::optional<Monitor> primary_monitor() = 0;
};

// The X11 screen of $DISPLAY over a connection of its own, opened on first
// use (and again after a failure). Never null; queries without a display
// give nothing.
std::shared_ptr<ScreenInfo> make_x11_screen_info();

}  // namespace platform::windows::monitors
