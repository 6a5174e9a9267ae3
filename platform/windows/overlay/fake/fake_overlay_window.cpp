/*
 * Keeps everything done to the overlay windows in lists that a test can read back. Surfaces share
 * ownership of the backend and write into those lists under its mutex: put_image adds a frame,
 * show and raise add the window's id. Whether a window is alive is not stored but worked out from
 * the created and closed lists, so its frames and counts outlast its closing. Each addition
 * signals changed_, on which wait_frames sleeps.
 */
#include "platform/windows/overlay/fake/fake_overlay_window.hpp"

#include <algorithm>
#include <array>

namespace platform::windows::overlay {

class FakeSurface final : public OverlaySurface {
 public:
  FakeSurface(std::shared_ptr<FakeOverlayWindowBackend> backend, WindowId id) : backend_(std::move(backend)), id_(id) {}

  bool move_resize(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) override {
    if (!alive()) return false;
    // Held by the surface alone until the next put_image copies it into a frame; frames already
    // stored keep their old place.
    place_ = {x, y, width, height};
    return true;
  }
  bool put_image(std::int32_t width, std::int32_t height, std::span<const std::uint8_t> bgra) override {
    std::lock_guard lock(backend_->mutex_);
    // The lock is held from this check to the push, so a close cannot slip in between. Calling
    // alive() here would lock the mutex a second time.
    if (!alive_locked()) return false;
    FakeOverlayWindowBackend::Frame f;
    f.window = id_;
    f.x = place_[0];
    f.y = place_[1];
    f.width = width;
    f.height = height;
    f.bgra.assign(bgra.begin(), bgra.end());
    backend_->frames_.push_back(std::move(f));
    backend_->changed_.notify_all();
    return true;
  }
  // Only a reference to the list is taken here; note() locks before touching it.
  bool show() override { return note(backend_->shown_); }
  bool raise() override { return note(backend_->raised_); }
  bool exposed() override { return false; }
  std::optional<monitors::Point> pointer() override {
    std::lock_guard lock(backend_->mutex_);
    return backend_->pointer_;
  }

 private:
  // The caller must hold the backend's mutex. An id that was never created counts as gone.
  bool alive_locked() const {
    const auto& open = backend_->created_;
    const auto& gone = backend_->closed_;
    return std::ranges::find(open, id_) != open.end() && std::ranges::find(gone, id_) == gone.end();
  }
  bool alive() const {
    std::lock_guard lock(backend_->mutex_);
    return alive_locked();
  }
  bool note(std::vector<WindowId>& list) {
    std::lock_guard lock(backend_->mutex_);
    if (!alive_locked()) return false;
    list.push_back(id_);
    backend_->changed_.notify_all();
    return true;
  }

  std::shared_ptr<FakeOverlayWindowBackend> backend_;
  WindowId id_;
  std::array<std::int32_t, 4> place_{0, 0, 1, 1};
};

// The limit is unused, as nothing here waits. A failed creation uses up no id.
std::expected<WindowId, std::string> FakeOverlayWindowBackend::create(std::chrono::milliseconds) {
  std::lock_guard lock(mutex_);
  if (failure_) return std::unexpected(*failure_);
  const WindowId id = next_++;
  created_.push_back(id);
  changed_.notify_all();
  return id;
}

void FakeOverlayWindowBackend::close(WindowId id) {
  std::lock_guard lock(mutex_);
  // Recorded even for an unknown or already closed id, so closed() may hold repeats.
  closed_.push_back(id);
  changed_.notify_all();
}

std::unique_ptr<OverlaySurface> FakeOverlayWindowBackend::open_surface(WindowId id) {
  // Needs the backend to be owned by a shared_ptr, otherwise shared_from_this throws.
  return std::make_unique<FakeSurface>(shared_from_this(), id);
}

void FakeOverlayWindowBackend::fail_creation(std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(reason);
}

void FakeOverlayWindowBackend::set_pointer(std::optional<monitors::Point> p) {
  std::lock_guard lock(mutex_);
  pointer_ = p;
}

std::vector<WindowId> FakeOverlayWindowBackend::created() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<WindowId> FakeOverlayWindowBackend::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::vector<WindowId> FakeOverlayWindowBackend::open_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<WindowId> out;
  for (WindowId id : created_)
    if (std::ranges::find(closed_, id) == closed_.end()) out.push_back(id);
  return out;
}

std::vector<FakeOverlayWindowBackend::Frame> FakeOverlayWindowBackend::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

int FakeOverlayWindowBackend::shows(WindowId id) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count(shown_, id));
}

int FakeOverlayWindowBackend::raises(WindowId id) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::ranges::count(raised_, id));
}

bool FakeOverlayWindowBackend::wait_frames(const std::function<bool(const std::vector<Frame>&)>& pred,
                                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate runs with the mutex held, so it must look only at the frames passed in: calling
  // frames() or another accessor from it would deadlock. At the limit, its last result is
  // returned.
  return changed_.wait_for(lock, limit, [&] { return pred(frames_); });
}

}  // namespace platform::windows::overlay
