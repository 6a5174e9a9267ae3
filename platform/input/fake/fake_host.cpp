/*
 * Plays a test's scripted input through the hooks that a listener installs. The test appends items
 * to one queue; the pump takes them off one by one on the listener thread, runs the matching
 * procedure without the lock and stores the verdict for the test to read. Both sides share one
 * FakeInput, so its counters and decisions outlive a host. A condition variable links them: new
 * items wake the listener's wait, and a drained queue or a starting wait wakes a test that waits
 * for idleness.
 */
#include "platform/input/fake/fake_host.hpp"

#include <atomic>
#include <map>

#include "platform/input/vk.hpp"

namespace platform::input::fake {

void FakeInput::key(std::uint32_t message, std::uint32_t vk, std::uint32_t scan, std::uint32_t flags,
                    std::uintptr_t extra_info) {
  std::lock_guard lock(mutex_);
  queue_.push_back(KeyboardRecord{message, vk, scan, flags, extra_info});
  changed_.notify_all();
}

void FakeInput::mouse(std::uint32_t message, std::uint32_t mouse_data, std::uintptr_t extra_info) {
  std::lock_guard lock(mutex_);
  queue_.push_back(MouseRecord{message, mouse_data, extra_info});
  changed_.notify_all();
}

void FakeInput::notify(std::uint32_t message, std::uint32_t param) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Notification{message, param});
  changed_.notify_all();
}

// The flags travel in the same queue as the inputs, so the pump acts on them only after everything
// queued earlier.
void FakeInput::request(PumpResult requests) {
  std::lock_guard lock(mutex_);
  queue_.push_back(requests);
  changed_.notify_all();
}

bool FakeInput::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last item may still be in a hook, or the listener may still
  // be working on what the pump returned. The waiting flag alone would not do either, since it
  // stays up until a notified listener has actually woken.
  return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !pumping_ && waiting_; });
}

void FakeInput::set_held(std::uint32_t vk, bool down) {
  std::lock_guard lock(mutex_);
  queue_.push_back(Held{vk, down});
  changed_.notify_all();
}

// Takes effect at once and not through the queue. The threshold is compared with the installs
// counted since the script was made, over all its hosts.
void FakeInput::fail_keyboard_install(std::string text, int after) {
  std::lock_guard lock(mutex_);
  keyboard_fail_ = std::move(text);
  keyboard_fail_after_ = after;
}

void FakeInput::fail_mouse_install(std::string text, int after) {
  std::lock_guard lock(mutex_);
  mouse_fail_ = std::move(text);
  mouse_fail_after_ = after;
}

void FakeInput::fail_watcher() {
  std::lock_guard lock(mutex_);
  watcher_fails_ = true;
}

void FakeInput::set_menu_mask_result(unsigned sent) {
  std::lock_guard lock(mutex_);
  mask_result_ = sent;
}

// Returns a copy, so the test can go through it while the listener thread keeps appending.
std::vector<bool> FakeInput::decisions() const {
  std::lock_guard lock(mutex_);
  return decisions_;
}
unsigned FakeInput::menu_masks() const {
  std::lock_guard lock(mutex_);
  return menu_masks_;
}
int FakeInput::keyboard_installs() const {
  std::lock_guard lock(mutex_);
  return keyboard_installs_;
}
int FakeInput::removes() const {
  std::lock_guard lock(mutex_);
  return removes_;
}
std::size_t FakeInput::live_hooks() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}
bool FakeInput::watcher_created() const {
  std::lock_guard lock(mutex_);
  return watcher_;
}
int FakeInput::hosts_made() const {
  std::lock_guard lock(mutex_);
  return hosts_made_;
}
int FakeInput::hosts_alive() const {
  std::lock_guard lock(mutex_);
  return hosts_alive_;
}
int FakeInput::candidate_updates() const {
  std::lock_guard lock(mutex_);
  return candidate_updates_;
}
std::vector<SwallowCandidates::Combo> FakeInput::candidates() const {
  std::lock_guard lock(mutex_);
  return candidates_;
}

// Shared by all hosts, because their handles meet in one live set and must not collide there.
// Counting up before use makes 1 the first handle, so 0 is never given out.
std::atomic<HookHandle> g_next_handle{0};

class FakeHost final : public HookHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeInput> input) : in_(std::move(input)) {
    std::lock_guard lock(in_->mutex_);
    ++in_->hosts_made_;
    ++in_->hosts_alive_;
  }
  // Takes out the handles of hooks that were never removed, so the live count covers only hosts
  // that still exist.
  ~FakeHost() override {
    std::lock_guard lock(in_->mutex_);
    --in_->hosts_alive_;
    for (const auto& [h, _] : keyboard_) in_->live_.erase(h);
    for (const auto& [h, _] : mouse_) in_->live_.erase(h);
  }

  std::expected<HookHandle, std::string> install_keyboard_hook(KeyboardProc proc) override {
    std::lock_guard lock(in_->mutex_);
    // Counted before the failure check, so refused attempts count too. With a threshold of 1, the
    // first install has n = 0 and succeeds, while the second has n = 1 and fails; a threshold of
    // -1 turns failing off.
    const int n = in_->keyboard_installs_++;
    if (in_->keyboard_fail_after_ >= 0 && n >= in_->keyboard_fail_after_) return std::unexpected(in_->keyboard_fail_);
    const HookHandle h = ++g_next_handle;
    keyboard_[h] = std::move(proc);
    in_->live_.insert(h);
    return h;
  }

  std::expected<HookHandle, std::string> install_mouse_hook(MouseProc proc) override {
    std::lock_guard lock(in_->mutex_);
    const int n = in_->mouse_installs_++;
    if (in_->mouse_fail_after_ >= 0 && n >= in_->mouse_fail_after_) return std::unexpected(in_->mouse_fail_);
    const HookHandle h = ++g_next_handle;
    mouse_[h] = std::move(proc);
    in_->live_.insert(h);
    return h;
  }

  void remove_hook(HookHandle handle) override {
    std::lock_guard lock(in_->mutex_);
    ++in_->removes_;
    // A handle does not tell its kind, so both maps are tried; handles are unique, so at most one
    // has it.
    keyboard_.erase(handle);
    mouse_.erase(handle);
    in_->live_.erase(handle);
  }

  PumpResult pump() override {
    PumpResult result;
    while (true) {
      FakeInput::Item item;
      {
        // The lock covers only the taking of the item. Procedures run without it, because they may
        // call back into this host, for instance to read a key or send the menu mask, and the
        // mutex is not recursive.
        std::lock_guard lock(in_->mutex_);
        if (in_->queue_.empty()) {
          in_->pumping_ = false;
          in_->changed_.notify_all();
          return result;
        }
        item = in_->queue_.front();
        in_->queue_.pop_front();
        // Set under the same lock as the removal; otherwise a waiting test could see an empty
        // queue while the last item is still being handled.
        in_->pumping_ = true;
      }
      // The most recently installed hook sees the input first, as with
      // chained hooks; one verdict per input is enough here.
      if (const auto* k = std::get_if<KeyboardRecord>(&item)) {
        // With no hook installed the input counts as passed on, which keeps one decision for each
        // input.
        const bool swallowed = !keyboard_.empty() && keyboard_.rbegin()->second(*k);
        record(swallowed);
      } else if (const auto* m = std::get_if<MouseRecord>(&item)) {
        const bool swallowed = !mouse_.empty() && mouse_.rbegin()->second(*m);
        record(swallowed);
      } else if (const auto* n = std::get_if<FakeInput::Notification>(&item)) {
        // Notifications leave no decision, and are dropped when there is no watcher.
        if (watcher_proc_) watcher_proc_(n->message, n->param);
      } else if (const auto* h = std::get_if<FakeInput::Held>(&item)) {
        std::lock_guard lock(in_->mutex_);
        if (h->down)
          in_->held_.insert(h->vk);
        else
          in_->held_.erase(h->vk);
      } else {
        const auto& r = std::get<PumpResult>(item);
        // Several requests in one pass merge, so an earlier resync is not lost to a later rearm.
        result.quit |= r.quit;
        result.resync |= r.resync;
        result.rearm |= r.rearm;
        // Quit ends the pass at once and leaves the items behind it in the queue.
        if (r.quit) {
          std::lock_guard lock(in_->mutex_);
          in_->pumping_ = false;
          in_->changed_.notify_all();
          return result;
        }
      }
    }
  }

  void wait_for_input(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(in_->mutex_);
    in_->waiting_ = true;
    in_->changed_.notify_all();
    // The wait frees the mutex while it sleeps. The predicate is tested first, so input queued
    // before the call returns at once.
    in_->changed_.wait_for(lock, timeout, [&] { return !in_->queue_.empty(); });
    in_->waiting_ = false;
  }

  unsigned send_menu_mask() override {
    std::lock_guard lock(in_->mutex_);
    ++in_->menu_masks_;
    return in_->mask_result_;
  }

  bool async_key_down(std::uint32_t vk) override {
    std::lock_guard lock(in_->mutex_);
    auto held = [&](std::uint32_t v) { return in_->held_.count(v) != 0; };
    switch (vk) {
      // The match works one way: a held VK_LCONTROL answers for VK_CONTROL, but a held VK_CONTROL
      // does not answer for VK_LCONTROL.
      case VK_CONTROL: return held(VK_LCONTROL) || held(VK_RCONTROL) || held(VK_CONTROL);
      case VK_SHIFT: return held(VK_LSHIFT) || held(VK_RSHIFT) || held(VK_SHIFT);
      case VK_MENU: return held(VK_LMENU) || held(VK_RMENU) || held(VK_MENU);
      default: return held(vk);
    }
  }

  bool create_system_watcher(WatcherProc proc) override {
    std::lock_guard lock(in_->mutex_);
    if (in_->watcher_fails_) return false;
    watcher_proc_ = std::move(proc);
    in_->watcher_ = true;
    return true;
  }

  void destroy_system_watcher() override {
    std::lock_guard lock(in_->mutex_);
    watcher_proc_ = nullptr;
    in_->watcher_ = false;
  }

  void set_swallow_candidates(const SwallowCandidates& candidates) override {
    std::lock_guard lock(in_->mutex_);
    ++in_->candidate_updates_;
    in_->candidates_ = candidates.combos;
  }

 private:
  void record(bool swallowed) {
    // Takes the lock itself, so it must be called without it.
    std::lock_guard lock(in_->mutex_);
    in_->decisions_.push_back(swallowed);
  }

  std::shared_ptr<FakeInput> in_;
  // Handles only grow, so the last entry of the ordered map is the newest hook.
  std::map<HookHandle, KeyboardProc> keyboard_;
  std::map<HookHandle, MouseProc> mouse_;
  WatcherProc watcher_proc_;
};

HookHostFactory factory(std::shared_ptr<FakeInput> input) {
  // The lambda keeps its own share of the script, and each call makes a new host over it.
  return [input]() -> std::expected<std::unique_ptr<HookHost>, std::string> {
    return std::make_unique<FakeHost>(input);
  };
}

}  // namespace platform::input::fake
