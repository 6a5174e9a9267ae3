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

// KV capacity of a batch whose rows share a prompt of `prompt_length`
// tokens: 256 doubled while below prompt_length + 256, at most
// `max_target_positions`.
int whisper_batch_capacity(int prompt_length, int max_target_positions);
// The first attention window of a batch: 64, or the largest power of two
// not above a smaller capacity.
int whisper_batch_first_window(int capacity);
// The window that holds position p: `window` doubled until above p, at most
// `capacity` (unchanged while it already holds p).
int whisper_batch_grow_window(int window, int p, int capacity);

}  // namespace transcribe
