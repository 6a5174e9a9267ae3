/*
 * Wraps the free key state function as a KeyState object, one shared by all callers.
 */
#include "platform/input/inject.hpp"
#include "platform/input/key_state.hpp"

namespace platform::input {
namespace {

class SystemKeyState final : public KeyState {
 public:
  // Qualified, because the bare name would call this method again without end.
  bool async_key_down(std::uint32_t vk) override { return platform::input::async_key_down(vk); }
};

}  // namespace

std::shared_ptr<KeyState> system_key_state() {
  static const auto state = std::make_shared<SystemKeyState>();
  return state;
}

}  // namespace platform::input
