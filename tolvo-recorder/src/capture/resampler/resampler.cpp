/*
 * Turns interleaved device-rate frames into fixed-size chunks for a ChunkReceiver, converting the
 * rate when input and output rates differ. Input gathers in input_block until a converter block is
 * full, run_block converts it into output_buffer, and emit cuts the result into chunks; with equal
 * rates the frames go straight to emit. The fills and totals in the Resampler carry over between
 * calls, so slices of any length form one continuous stream. A flush leaves the totals as they
 * are, so a reset has to come before the next stream.
 */
#include "capture/resampler/resampler.hpp"

#include <algorithm>
#include <format>

#include "capture/transport/audio_ring.hpp"

namespace tolvo_recorder {
namespace {

// The view spans the whole chunk buffer, and `valid` tells how many leading frames are real.
void hand_over(Resampler& r, ChunkReceiver& out, std::uint32_t valid) {
  out.on_chunk(ChunkView{r.chunk, valid, r.output_rate, r.channels});
  r.chunk_fill = 0;
}

// Appends output frames to the chunk buffer, handing over each full chunk.
void emit(Resampler& r, const float* frames, std::size_t count, ChunkReceiver& out) {
  while (count > 0) {
    // With 480 frames per chunk, 400 filled and 200 arriving, the first pass copies 80 and hands
    // the chunk over; the second copies 120 and leaves it open.
    const std::size_t n = std::min<std::size_t>(count, r.frames_per_chunk - r.chunk_fill);
    std::copy(frames, frames + n * r.channels, r.chunk.begin() + std::size_t(r.chunk_fill) * r.channels);
    r.chunk_fill += static_cast<std::uint32_t>(n);
    frames += n * r.channels;
    count -= n;
    if (r.chunk_fill == r.frames_per_chunk) hand_over(r, out, r.frames_per_chunk);
  }
}

// Runs the converter over the input block (possibly partial or empty) and
// emits at most `limit` of the produced frames.
void run_block(Resampler& r, ChunkReceiver& out, std::uint64_t limit) {
  const std::uint32_t m = r.converter->process_block(
      std::span<const float>(r.input_block.data(), std::size_t(r.input_fill) * r.channels),
      r.output_buffer);
  r.input_fill = 0;
  // Frames beyond the limit are dropped, and output_total counts just those passed on, which lets
  // a flush end exactly at its target.
  const std::uint64_t take = std::min<std::uint64_t>(m, limit);
  r.output_total += take;
  emit(r, r.output_buffer.data(), static_cast<std::size_t>(take), out);
}

}  // namespace

std::expected<Resampler, std::string> resampler_new(std::uint32_t input_rate,
                                                    std::uint32_t output_rate,
                                                    std::uint32_t frames_per_chunk,
                                                    std::uint16_t channels) {
  // A zero chunk size would keep emit looping forever, and zero channels would divide by zero in
  // resampler_process. Both abort, while zero rates come back as an error.
  if (frames_per_chunk == 0) detail::broken_invariant("chunk size must be non-zero");
  if (channels == 0) detail::broken_invariant("channel count must be non-zero");
  if (input_rate == 0 || output_rate == 0)
    return std::unexpected(std::format("sample rates must be non-zero (input {} Hz, output {} Hz)",
                                       input_rate, output_rate));
  Resampler r;
  r.input_rate = input_rate;
  r.output_rate = output_rate;
  r.channels = channels;
  r.frames_per_chunk = frames_per_chunk;
  if (input_rate != output_rate) {
    auto c = FftConverter::create(input_rate, output_rate, channels);
    if (!c) return std::unexpected(c.error());
    r.converter = std::move(*c);
    r.input_block.assign(std::size_t(kConverterBlock) * channels, 0.0f);
    r.output_buffer.assign(std::size_t(r.converter->max_output()) * channels, 0.0f);
  }
  r.chunk.assign(std::size_t(frames_per_chunk) * channels, 0.0f);
  return r;
}

void resampler_reset(Resampler& r) {
  r.input_fill = 0;
  r.chunk_fill = 0;
  r.input_total = 0;
  r.output_total = 0;
  if (r.converter) r.converter->reset();
}

std::expected<void, std::string> resampler_process(Resampler& r, std::span<const float> frames,
                                                   ChunkReceiver& out) {
  // Samples of an incomplete trailing frame are ignored.
  const std::size_t count = frames.size() / r.channels;
  if (!r.converter) {
    emit(r, frames.data(), count, out);
    return {};
  }
  r.input_total += count;
  const float* p = frames.data();
  std::size_t left = count;
  while (left > 0) {
    const std::size_t n = std::min<std::size_t>(left, kConverterBlock - r.input_fill);
    std::copy(p, p + n * r.channels, r.input_block.begin() + std::size_t(r.input_fill) * r.channels);
    r.input_fill += static_cast<std::uint32_t>(n);
    p += n * r.channels;
    left -= n;
    if (r.input_fill == kConverterBlock) run_block(r, out, UINT64_MAX);
  }
  return {};
}

std::expected<void, std::string> resampler_flush(Resampler& r, ChunkReceiver& out) {
  std::expected<void, std::string> result;
  if (r.converter && r.input_total > 0) {
    // The expected length is the converter's delay plus the input length scaled to the output
    // rate, rounded down: 48000 frames at 48000 Hz become 16000 at 16000 Hz, plus the delay. The
    // 128-bit product cannot overflow.
    const std::uint64_t target =
        r.converter->delay() +
        static_cast<std::uint64_t>((static_cast<unsigned __int128>(r.input_total) * r.output_rate) /
                                   r.input_rate);
    // Clamped, because the unsigned subtraction would wrap if more than the target had already
    // been emitted.
    auto left = [&] { return r.output_total < target ? target - r.output_total : 0; };
    if (r.input_fill > 0) run_block(r, out, left());
    // The input block is empty by now, so these runs just push out the converter's tail. The cap
    // ends the loop even if the converter yields nothing.
    for (int i = 0; i < 8 && r.output_total < target; ++i) run_block(r, out, left());
    if (r.output_total < target)
      result = std::unexpected(std::format("resampler tail incomplete: {} of {} frames emerged",
                                           r.output_total, target));
  }
  // Also done when the tail fell short, so the frames that did emerge reach the receiver before
  // the error is returned.
  if (r.chunk_fill > 0) {
    std::fill(r.chunk.begin() + std::size_t(r.chunk_fill) * r.channels, r.chunk.end(), 0.0f);
    hand_over(r, out, r.chunk_fill);
  }
  return result;
}

}  // namespace tolvo_recorder
