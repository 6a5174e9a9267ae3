// The own-input ledger: X11 input has no extra-info field to carry
// INJECTED_TAG, so every key event this program injects through XTest is
// noted here before it is sent, and the hooks recognise it by the note.
#pragma once

#include <chrono>
#include <cstdint>

namespace platform::input::ledger {

inline constexpr std::chrono::milliseconds ENTRY_LIFETIME{2000};

// Notes an event about to be injected: X keycode and direction.
void note(std::uint32_t keycode, bool press);
// For a key event from the XTest device: true when it matches the oldest
// live entry, which it then consumes. Expired entries are dropped first.
bool take(std::uint32_t keycode, bool press);
// Live entries (for tests).
std::size_t size();
void clear();

}  // namespace platform::input::ledger
