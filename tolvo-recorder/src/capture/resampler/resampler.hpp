// The delivery thread's rate conversion and chunking: device-rate frames in,
// chunks of frames_per_chunk output frames out, with exact frame accounting
// at the end of a recording. All buffers come from resampler_new.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/resampler/fft_converter.hpp"
#include "tolvo_recorder/chunk.hpp"

namespace tolvo_recorder {

// Where chunks go (the recording's sink hand-off).
class ChunkReceiver {
 public:
  virtual ~ChunkReceiver() = default;
  virtual void on_chunk(const ChunkView& chunk) = 0;
};

struct Resampler {
  std::uint32_t input_rate = 0;
  std::uint32_t output_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t frames_per_chunk = 0;
  std::unique_ptr<FftConverter> converter;  // absent: equal rates, pass-through
  std::vector<float> input_block;           // 1024 frames
  std::uint32_t input_fill = 0;             // frames
  std::vector<float> output_buffer;         // one block's largest output
  std::vector<float> chunk;                 // frames_per_chunk frames
  std::uint32_t chunk_fill = 0;             // frames
  std::uint64_t input_total = 0;
  std::uint64_t output_total = 0;
};

std::expected<Resampler, std::string> resampler_new(std::uint32_t input_rate,
                                                    std::uint32_t output_rate,
                                                    std::uint32_t frames_per_chunk,
                                                    std::uint16_t channels);
void resampler_reset(Resampler& r);
// A slice of whole device-rate frames.
std::expected<void, std::string> resampler_process(Resampler& r, std::span<const float> frames,
                                                   ChunkReceiver& out);
// The end of a recording: the converter's tail, then the last partial chunk
// padded with zeros.
std::expected<void, std::string> resampler_flush(Resampler& r, ChunkReceiver& out);

}  // namespace tolvo_recorder
