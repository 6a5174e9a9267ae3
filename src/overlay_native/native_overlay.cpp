/*
 * Keeps one overlay window and the thread that paints it in step with the latest request. Callers
 * only store content, target and levels under `mutex_`; the painter copies them each round and
 * draws without the lock. Showing and hiding are serialised by `window_mutex_`, which is taken
 * before `mutex_`. Two counters are at work: `generation_` numbers the windows and tells an old
 * painter to stop, while `newest_` belongs to the callers' content and turns away late requests.
 */
#include "overlay_native/native_overlay.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "overlay_native/frame.hpp"
#include "platform/thread/thread.hpp"

namespace vocarin::overlay {
namespace {

using namespace std::chrono_literals;

constexpr auto kCreateLimit = 3000ms;
constexpr auto kAnimatingFrame = 8ms;
constexpr auto kSettledFrame = 30ms;
// Longer than either frame period, so it only matters when the timer fails to fire: the painter
// then goes on after 100 ms instead of hanging.
constexpr int kTimerGuardMs = 100;

// Frame waits on a timer, or on plain sleeps when none can be made.
class FrameTimer {
 public:
  FrameTimer() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {}
  ~FrameTimer() {
    if (fd_ >= 0) ::close(fd_);
  }
  FrameTimer(const FrameTimer&) = delete;
  FrameTimer& operator=(const FrameTimer&) = delete;

  void wait(std::chrono::milliseconds period) {
    if (fd_ >= 0) {
      // A zero interval makes the timer fire once; 30 ms becomes 30,000,000 in tv_nsec.
      itimerspec spec{};
      spec.it_value.tv_sec = static_cast<time_t>(period.count() / 1000);
      spec.it_value.tv_nsec = static_cast<long>((period.count() % 1000) * 1000000);
      if (::timerfd_settime(fd_, 0, &spec, nullptr) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, kTimerGuardMs) > 0) {
          std::uint64_t expirations = 0;
          (void)!::read(fd_, &expirations, sizeof expirations);
        }
        return;
      }
    }
    std::this_thread::sleep_for(period);
  }

 private:
  int fd_;
};

// NaN and values outside the range must be dealt with before the cast, which is undefined for
// them. Halves round away from zero: 1.5 gives 2, -1.5 gives -2.
std::int32_t rounded(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

NativeOverlay::NativeOverlay(std::shared_ptr<platform::windows::overlay::OverlayWindowBackend> backend,
                             std::atomic<bool>& hover)
    : backend_(std::move(backend)), hover_(hover) {}

NativeOverlay::~NativeOverlay() {
  // Set before hiding, so a show still waiting for the window lock gives up instead of making a
  // new window. The hide must come before the join, as it is what ends the painters' loops.
  closing_ = true;
  overlay_hide();
  reap_painters(true);
}

void NativeOverlay::install_hover_callback(std::function<void(bool)> callback) {
  std::lock_guard lock(callback_mutex_);
  if (!callback_) callback_ = std::move(callback);
}

// Hands out a copy, so the painter can run the callback after the lock is released.
std::function<void(bool)> NativeOverlay::hover_callback() const {
  std::lock_guard lock(callback_mutex_);
  return callback_;
}

void NativeOverlay::overlay_show_native(const OverlayContent& content, std::int32_t left, std::int32_t top,
                                        std::int32_t width, std::int32_t height) {
  bool created = false;
  std::lock_guard window_lock(window_mutex_);
  // Only strictly older content is refused: after generation 5, a 4 is dropped, while another 5
  // still updates the overlay.
  if (closing_ || content.generation < newest_) return;
  newest_ = content.generation;
  if (window_.load() == 0) {
    auto id = backend_->create(kCreateLimit);
    if (!id) return;
    reap_painters(false);
    const std::uint64_t generation = ++generation_;
    // Both the number and the id must be stored before the thread starts, since the painter leaves
    // as soon as either differs from its own.
    window_ = *id;
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = platform::thread::spawn("overlay-anim", [this, generation, id = *id, done] {
      painter(generation, id);
      *done = true;
    });
    if (!thread) {
      std::fprintf(stderr, "overlay: %s\n", thread.error().c_str());
      // Without a painter the window would stay blank, so it is given up and the next show starts
      // afresh.
      window_ = 0;
      backend_->close(*id);
      return;
    }
    std::lock_guard lock(painters_mutex_);
    painters_.push_back(Painter{std::move(*thread), std::move(done)});
    created = true;
  }
  // The new painter may be running already, but it skips its rounds while `content_` is empty.
  // Content and rectangles are set under one lock, so it never sees one without the other.
  std::lock_guard lock(mutex_);
  content_ = content;
  target_ = RectF{static_cast<double>(left), static_cast<double>(top), static_cast<double>(width),
                  static_cast<double>(height)};
  if (created) current_ = target_;
  dirty_ = true;
}

void NativeOverlay::overlay_hide() {
  std::lock_guard window_lock(window_mutex_);
  close_window();
}

void NativeOverlay::overlay_hide(std::uint64_t generation) {
  std::lock_guard window_lock(window_mutex_);
  if (generation < newest_) return;
  newest_ = generation;
  close_window();
}

void NativeOverlay::close_window() {
  // The new number ends the current painter at its next check, even if a later window were given
  // the same id.
  ++generation_;
  if (const auto id = window_.exchange(0); id != 0) backend_->close(id);
  hover_ = false;
  std::lock_guard lock(mutex_);
  content_.reset();
  levels_.clear();
}

void NativeOverlay::overlay_push_level(float level) {
  std::lock_guard lock(mutex_);
  levels_.push_back(level);
  while (levels_.size() > kLevelBars) levels_.pop_front();
  // Makes a settled painter draw again, since a new level changes neither content nor rectangle.
  dirty_ = true;
}

void NativeOverlay::overlay_clear_levels() {
  std::lock_guard lock(mutex_);
  levels_.clear();
}

NativeOverlay::State NativeOverlay::state() const {
  std::lock_guard lock(mutex_);
  return State{content_, current_, target_, std::vector<float>(levels_.begin(), levels_.end()), window_.load()};
}

void NativeOverlay::reap_painters(bool all) {
  // Finished entries are moved out under the lock and joined after it, so waiting for a thread
  // does not block `painters_mutex_`.
  std::vector<Painter> finished;
  {
    std::lock_guard lock(painters_mutex_);
    for (auto it = painters_.begin(); it != painters_.end();) {
      if (all || *it->done) {
        finished.push_back(std::move(*it));
        it = painters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& p : finished) {
    if (p.thread.get_id() == std::this_thread::get_id())
      p.thread.detach();  // a painter ending its own overlay
    else if (p.thread.joinable())
      p.thread.join();
  }
}

void NativeOverlay::painter(std::uint64_t generation, platform::windows::overlay::WindowId id) {
  auto surface = backend_->open_surface(id);
  if (!surface) return;
  FrameTimer timer;
  FrameDrawer drawer;
  bool animating = false;
  bool drawn = false;
  bool shown = false;
  std::optional<OverlayPhase> raised_phase;
  auto previous = std::chrono::steady_clock::now();
  for (;;) {
    timer.wait(animating ? kAnimatingFrame : kSettledFrame);
    if (generation_.load() != generation || window_.load() != id) break;
    const auto now = std::chrono::steady_clock::now();
    // Animation advances by the time really passed, so a late frame takes a larger step and the
    // speed stays the same.
    const double dt = std::chrono::duration<double>(now - previous).count();
    previous = now;

    OverlayContent content;
    RectF rect, target;
    std::vector<float> levels;
    bool dirty = false;
    {
      std::lock_guard lock(mutex_);
      if (!content_) continue;
      content = *content_;
      const auto step = animate_towards(current_, target_, dt);
      current_ = step.rect;
      animating = step.animating;
      rect = current_;
      target = target_;
      dirty = dirty_;
      // Cleared under the same lock as the copy: a change arriving later sets it again and is
      // drawn in the next round.
      dirty_ = false;
      levels.assign(levels_.begin(), levels_.end());
    }

    bool inside = false;
    if (content.phase == OverlayPhase::ready || content.phase == OverlayPhase::collapsed) {
      if (const auto p = surface->pointer()) {
        // Hovering is judged against the target and not the moving rectangle, so the animation
        // itself cannot toggle it. At scale 1 a bar from 612 to 668 counts from 604 up to, but not
        // including, 676.
        const double grow = 8 * content.scale;
        inside = p->x >= target.x - grow && p->x < target.x + target.width + grow && p->y >= target.y - grow &&
                 p->y < target.y + target.height + grow;
      }
    }
    // `exchange` returns the old value, so the callback runs on a change and not in every round.
    if (hover_.exchange(inside) != inside) {
      if (auto callback = hover_callback()) callback(inside);
    }

    // Lost pixels (the window newly mapped, or uncovered) need the frame
    // again as much as a change does.
    const bool exposed = surface->exposed();
    if (!drawn || animating || dirty || exposed) {
      const std::int32_t w = std::max(rounded(rect.width), 1);
      const std::int32_t h = std::max(rounded(rect.height), 1);
      if (auto frame = drawer.draw(content, levels, w, h)) {
        surface->move_resize(rounded(rect.x), rounded(rect.y), frame->width, frame->height);
        surface->put_image(frame->width, frame->height, frame->bgra);
        drawn = true;
      }
    }
    // The window is mapped only once it holds a frame, so it never appears empty.
    if (drawn && !shown) {
      surface->show();
      shown = true;
      raised_phase = content.phase;
    } else if (shown && raised_phase != content.phase) {
      // X keeps no window above the others for good: raise at each change.
      surface->raise();
      raised_phase = content.phase;
    }
  }
}

}  // namespace vocarin::overlay
