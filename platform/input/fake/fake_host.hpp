// A scriptable hook host for tests: the test feeds keyboard and mouse
// records, sets the physical key state, posts watcher notifications and
// reads what the hooks decided (swallow or pass on) and the menu masks sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/input/hook_host.hpp"

namespace platform::input::fake {

class FakeInput {
 public:
  // Queues inputs; the listener's next pump runs the hooks on them.
  void key(std::uint32_t message, std::uint32_t vk, std::uint32_t scan = 0, std::uint32_t flags = 0,
           std::uintptr_t extra_info = 0);
  void mouse(std::uint32_t message, std::uint32_t mouse_data = 0, std::uintptr_t extra_info = 0);
  void notify(std::uint32_t message, std::uint32_t param);  // for the watcher procedure
  void request(PumpResult requests);                        // seen by the pump itself
  // Waits until everything queued has been pumped and the listener has
  // finished that pass (it waits for input again); false on timeout.
  bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Changes the physical state at this point of the input queue, so a
  // script of presses and releases reads as the user made it.
  void set_held(std::uint32_t vk, bool down);
  // The next keyboard (mouse) hook installs fail with `text`, from the
  // `after`-th install on (0: the first).
  void fail_keyboard_install(std::string text, int after = 0);
  void fail_mouse_install(std::string text, int after = 0);
  void fail_watcher();
  void set_menu_mask_result(unsigned sent);

  // One entry per input pumped, in order: whether the hooks swallowed it.
  std::vector<bool> decisions() const;
  unsigned menu_masks() const;
  int keyboard_installs() const;
  int removes() const;
  std::size_t live_hooks() const;
  bool watcher_created() const;
  // Hosts the factory made, and those not yet destroyed: a host handed
  // from one listener to its successor is one host.
  int hosts_made() const;
  int hosts_alive() const;
  // The candidates most recently handed over, and how often.
  int candidate_updates() const;
  std::vector<SwallowCandidates::Combo> candidates() const;

 private:
  friend class FakeHost;
  struct Notification {
    std::uint32_t message, param;
  };
  struct Held {
    std::uint32_t vk;
    bool down;
  };
  using Item = std::variant<KeyboardRecord, MouseRecord, Notification, PumpResult, Held>;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Item> queue_;
  bool pumping_ = false, waiting_ = false;
  std::set<std::uint32_t> held_;
  std::vector<bool> decisions_;
  unsigned menu_masks_ = 0, mask_result_ = 2;
  std::string keyboard_fail_, mouse_fail_;
  int keyboard_fail_after_ = -1, mouse_fail_after_ = -1;
  int keyboard_installs_ = 0, mouse_installs_ = 0, removes_ = 0;
  int hosts_made_ = 0, hosts_alive_ = 0;
  std::set<HookHandle> live_;
  bool watcher_fails_ = false, watcher_ = false;
  int candidate_updates_ = 0;
  std::vector<SwallowCandidates::Combo> candidates_;
};

// A factory making hosts over the shared script.
HookHostFactory factory(std::shared_ptr<FakeInput> input);

}  // namespace platform::input::fake
