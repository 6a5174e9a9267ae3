// A scriptable keyboard for insertion tests: it records every batch of
// injected records, can insert fewer than asked, holds keys down (for ever,
// or until a number of reads), and runs a hook on each send.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input/inject.hpp"

namespace platform::input::fake {

class FakeKeyboard final : public KeyInjector, public KeyState {
 public:
  std::size_t send_input(std::span<const InputRecord> records) override;
  bool async_key_down(std::uint32_t vk) override;

  // Every send_input call, in order.
  std::vector<std::vector<InputRecord>> batches() const;
  // The next sends insert this many records fewer (at least none).
  void insert_short_by(std::size_t missing);
  // Holds a key (VK_CONTROL, VK_SHIFT and VK_MENU also match their sided
  // keys); `reads` > 0 releases it after that many reads of its state.
  void hold(std::uint32_t vk, int reads = -1);
  void release(std::uint32_t vk);
  // Called (without the lock) after each send, with its records.
  void on_send(std::function<void(std::span<const InputRecord>)> hook);
  // Reads of async_key_down so far.
  int key_reads() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<InputRecord>> batches_;
  std::size_t short_by_ = 0;
  std::map<std::uint32_t, int> held_;  // vk -> reads left (-1 for ever)
  std::function<void(std::span<const InputRecord>)> hook_;
  int reads_ = 0;
};

}  // namespace platform::input::fake
