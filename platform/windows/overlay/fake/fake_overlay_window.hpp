// An overlay window backend for tests: windows are numbers, frames are kept
// with their place and pixels, and the pointer is what the test sets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/windows/overlay/overlay_window.hpp"

namespace platform::windows::overlay {

class FakeOverlayWindowBackend final : public OverlayWindowBackend,
                                       public std::enable_shared_from_this<FakeOverlayWindowBackend> {
 public:
  // One put_image, at the place of the last move_resize.
  struct Frame {
    WindowId window = 0;
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
  };

  std::expected<WindowId, std::string> create(std::chrono::milliseconds limit) override;
  void close(WindowId id) override;
  std::unique_ptr<OverlaySurface> open_surface(WindowId id) override;

  // Creation fails with this reason while set.
  void fail_creation(std::optional<std::string> reason);
  void set_pointer(std::optional<monitors::Point> p);

  std::vector<WindowId> created() const;
  std::vector<WindowId> closed() const;
  // Windows created and not closed.
  std::vector<WindowId> open_windows() const;
  std::vector<Frame> frames() const;
  int shows(WindowId id) const;
  int raises(WindowId id) const;
  // Waits (real time, bounded) until the predicate over the frames holds.
  bool wait_frames(const std::function<bool(const std::vector<Frame>&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  friend class FakeSurface;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> failure_;
  std::optional<monitors::Point> pointer_;
  WindowId next_ = 1;
  std::vector<WindowId> created_, closed_;
  std::vector<Frame> frames_;
  std::vector<WindowId> shown_, raised_;
};

}  // namespace platform::windows::overlay
