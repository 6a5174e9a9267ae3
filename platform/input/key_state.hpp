// Whether a key is physically held now, from any thread: sided VKs, and
// VK_CONTROL, VK_SHIFT and VK_MENU meaning either side. Fn is never held.
// On X11 it reads the keymap on a connection of its own; false without a
// display.
#pragma once

#include <cstdint>
#include <vector>

namespace platform::input {

bool async_key_down(std::uint32_t vk);

// The modifier keysyms a VK stands for (empty for other VKs), shared by
// every X11 reader of key state.
std::vector<unsigned long> modifier_keysyms(std::uint32_t vk);

}  // namespace platform::input
