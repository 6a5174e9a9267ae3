// The overlay's window and painter: `overlay_show_native` makes the window
// (on its own thread) and the painter thread "overlay-anim" on first use;
// the painter animates the window towards its target rectangle, draws a
// frame whenever something changed or moves, keeps the level ring for the
// recording bars and reports hovering.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "overlay_native/overlay_content.hpp"
#include "overlay_native/paint_math.hpp"
#include "platform/windows/overlay/overlay_window.hpp"

namespace vocarin::overlay {

class NativeOverlay {
 public:
  // `hover` is the flag the painter keeps while the pointer is over the
  // overlay; it must outlive this object.
  NativeOverlay(std::shared_ptr<platform::windows::overlay::OverlayWindowBackend> backend, std::atomic<bool>& hover);
  // Hides the overlay and waits for its painters.
  ~NativeOverlay();
  NativeOverlay(const NativeOverlay&) = delete;
  NativeOverlay& operator=(const NativeOverlay&) = delete;

  // The callback the painter calls (without its lock) when the hover flag
  // changes; the first one installed stays.
  void install_hover_callback(std::function<void(bool inside)> callback);

  // Creates the window and the painter when none exists (waiting at most
  // 3 s; on failure nothing is shown and the next call tries again), then
  // stores the content and the target rectangle (physical pixels). A window
  // made by this call starts at its target, without animation. Content of
  // an older generation than the last show or hide changes nothing.
  void overlay_show_native(const OverlayContent& content, std::int32_t left, std::int32_t top, std::int32_t width,
                           std::int32_t height);
  // Closes the window and stops the painter.
  void overlay_hide();
  // The same, decided under `generation`: a hide older than the last show
  // or hide changes nothing, and later content older than it shows nothing.
  void overlay_hide(std::uint64_t generation);
  // Appends a level to the ring of the newest 19.
  void overlay_push_level(float level);
  // Empties the ring.
  void overlay_clear_levels();

  struct State {
    std::optional<OverlayContent> content;
    RectF current, target;
    std::vector<float> levels;
    platform::windows::overlay::WindowId window = 0;
  };
  State state() const;

 private:
  struct Painter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void painter(std::uint64_t generation, platform::windows::overlay::WindowId id);
  void reap_painters(bool all);
  // Under the window lock.
  void close_window();
  std::function<void(bool)> hover_callback() const;

  std::shared_ptr<platform::windows::overlay::OverlayWindowBackend> backend_;
  std::atomic<bool>& hover_;
  std::atomic<platform::windows::overlay::WindowId> window_{0};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> closing_{false};

  // Serialises making and closing the window, and every show and hide with
  // the newest generation among them.
  std::mutex window_mutex_;
  std::uint64_t newest_ = 0;

  mutable std::mutex mutex_;  // the painter state below
  std::optional<OverlayContent> content_;
  std::deque<float> levels_;
  RectF current_, target_;
  bool dirty_ = false;

  mutable std::mutex callback_mutex_;
  std::function<void(bool)> callback_;

  std::mutex painters_mutex_;
  std::vector<Painter> painters_;
};

}  // namespace vocarin::overlay
