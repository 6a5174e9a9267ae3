/*
 * Stands in for both the injector and the key state, over one set of scripted data under a mutex.
 * Sends are recorded and answered with a count that can be cut short; reads of a key use up its
 * hold.
 */
#include "platform/input/fake/fake_keyboard.hpp"

#include "platform/input/vk.hpp"

namespace platform::input::fake {

std::size_t FakeKeyboard::send_input(std::span<const InputRecord> records) {
  std::function<void(std::span<const InputRecord>)> hook;
  std::size_t inserted = 0;
  {
    std::lock_guard lock(mutex_);
    batches_.emplace_back(records.begin(), records.end());
    // Compared first because the unsigned subtraction would wrap: 2 records short by 3 give 0.
    inserted = records.size() > short_by_ ? records.size() - short_by_ : 0;
    // Copied out, so the hook runs without the lock and may call hold or release.
    hook = hook_;
  }
  if (hook) hook(records);
  return inserted;
}

bool FakeKeyboard::async_key_down(std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  ++reads_;
  auto sides = [](std::uint32_t v) -> std::vector<std::uint32_t> {
    switch (v) {
      case VK_CONTROL: return {VK_CONTROL, VK_LCONTROL, VK_RCONTROL};
      case VK_SHIFT: return {VK_SHIFT, VK_LSHIFT, VK_RSHIFT};
      case VK_MENU: return {VK_MENU, VK_LMENU, VK_RMENU};
      default: return {v};
    }
  };
  bool down = false;
  for (std::uint32_t v : sides(vk)) {
    auto it = held_.find(v);
    if (it == held_.end()) continue;
    down = true;
    // A hold of 2 reads answers true twice, then false; -1 never counts down. One VK_CONTROL read
    // uses up a read of each matching held key.
    if (it->second > 0 && --it->second == 0) held_.erase(it);
  }
  return down;
}

std::vector<std::vector<InputRecord>> FakeKeyboard::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

void FakeKeyboard::insert_short_by(std::size_t missing) {
  std::lock_guard lock(mutex_);
  short_by_ = missing;
}

void FakeKeyboard::hold(std::uint32_t vk, int reads) {
  std::lock_guard lock(mutex_);
  held_[vk] = reads;
}

void FakeKeyboard::release(std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  held_.erase(vk);
}

void FakeKeyboard::on_send(std::function<void(std::span<const InputRecord>)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

int FakeKeyboard::key_reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

}  // namespace platform::input::fake
