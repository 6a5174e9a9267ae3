// Pieces of the Whisper run that are plain functions of its options.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe {

// The temperatures a window is tried at: `first`, then, with a positive
// step, first + step, first + 2 step, ... (added in single precision) while
// at most 1.0001. The first is always there. A step too small to move the
// sum ends the list instead of repeating a temperature for ever.
std::vector<float> whisper_temperature_list(float first, float step);

// Index of the latest allowed first timestamp of a window:
// floor(seconds / 0.02) for a finite, non-negative value (at most `limit`),
// else -1 for no cap.
int whisper_initial_timestamp_cap(float seconds, int limit);

}  // namespace transcribe
