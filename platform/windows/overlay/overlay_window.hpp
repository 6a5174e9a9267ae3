// The overlay's window: borderless, above other windows, taking neither the
// focus nor any pointer input. One thread creates and owns it; each painter
// reaches it over a connection of its own (a surface) and puts whole frames
// of premultiplied BGRA pixels into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/windows/monitors/monitors.hpp"

namespace platform::windows::overlay {

using WindowId = std::uint64_t;  // never 0

// A painter's connection to one window; used on one thread. Calls on a
// window that is gone fail and change nothing.
class OverlaySurface {
 public:
  virtual ~OverlaySurface() = default;
  // Moves and resizes the window (physical pixels; sizes at least 1).
  virtual bool move_resize(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) = 0;
  // Puts a width x height image (premultiplied B, G, R, A bytes, rows of
  // 4 x width bytes, top row first) at the window's origin.
  virtual bool put_image(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> bgra) = 0;
  // Shows the window above the others without activating it.
  virtual bool show() = 0;
  // Puts the shown window above the others again.
  virtual bool raise() = 0;
  // The pointer position on the screen; nothing when it cannot be read.
  virtual std::optional<monitors::Point> pointer() = 0;
  // Whether the window lost pixels since the last call and needs its frame
  // again: X keeps nothing drawn into a window before it is mapped, nor
  // what a window above it covered.
  virtual bool exposed() = 0;
};

class OverlayWindowBackend {
 public:
  virtual ~OverlayWindowBackend() = default;
  // Creates a hidden 1 x 1 window on a thread of its own and waits at most
  // `limit` for it; the reason when it cannot be made in time.
  virtual std::expected<WindowId, std::string> create(std::chrono::milliseconds limit) = 0;
  // Destroys the window and ends its thread.
  virtual void close(WindowId id) = 0;
  // A connection to the window for the calling thread; null when none can
  // be had.
  virtual std::unique_ptr<OverlaySurface> open_surface(WindowId id) = 0;
};

// The X11 backing on $DISPLAY: an override-redirect window with a 32-bit
// TrueColor visual and an empty input shape. No display, no such visual or
// no SHAPE extension is a creation failure.
std::shared_ptr<OverlayWindowBackend> make_x11_overlay_window_backend();

}  // namespace platform::windows::overlay
