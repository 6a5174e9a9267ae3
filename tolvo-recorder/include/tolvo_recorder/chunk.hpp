// What a recording's sink receives per chunk.
#pragma once

#include <cstdint>
#include <span>

namespace tolvo_recorder {

// The chunk buffer (frames_per_chunk x channels interleaved samples), the
// valid frames at its start (all but in a recording's last chunk, whose
// remaining samples are 0.0), the output rate and channel count. The buffer
// is valid only during the call that receives it.
struct ChunkView {
  std::span<const float> samples;
  std::uint32_t valid_frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace tolvo_recorder
