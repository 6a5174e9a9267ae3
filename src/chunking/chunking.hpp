// Where a recording is cut into chunks that fit the model: at pauses where
// possible, at the limit otherwise; cuts that had to fall inside speech are
// moved to the quietest nearby moment; the chunk texts are joined again
// with a space or the paragraph marker. Pure functions over the samples
// (16 kHz mono) and the recorder's pause markers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "audio/capture/capture_sink.hpp"

namespace vocarin::chunking {

inline constexpr std::uint64_t kSampleRate = 16000;

// One planned chunk, samples [start, end). `pause_before` is the pause at
// which its start was cut: 0 for the first chunk and for a hard cut.
struct AudioChunk {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float pause_before = 0;
  bool operator==(const AudioChunk&) const = default;
};

// One chunk's recognised text and the pause before its chunk.
struct ChunkText {
  std::string text;
  float pause_before = 0;
};

// The samples of `limit_seconds` (32-bit float arithmetic; negative gives
// 0, too large the largest count).
std::uint64_t limit_samples(float limit_seconds);

// The chunks, never empty, covering [0, total) in order without gaps.
// Without the limit only paragraph pauses cut.
std::vector<AudioChunk> plan_chunks(std::uint64_t total, std::span<const audio::PauseMarker> pauses, bool limit_on,
                                    float limit_seconds, bool fmt_pause_paragraphs, float fmt_pause_s);

// Moves every hard cut (a chunk after the first with `pause_before` 0) to
// the middle of the quietest 50 ms window up to 4 s before it, never closer
// than 3 s to the previous chunk's start, and never so early that the
// chunk after the cut grows beyond `max_chunk_samples`.
void snap_hard_cuts(std::span<const float> samples, std::uint64_t total, std::vector<AudioChunk>& chunks,
                    std::uint64_t max_chunk_samples);

// The texts in order, trimmed, the dots and ellipses at the inner joins
// removed, separated by U+E000 after a paragraph pause and by one space
// otherwise; empty ones drop out with their separator.
std::string join_chunk_texts(const std::vector<ChunkText>& texts, bool fmt_pause_paragraphs, float fmt_pause_s);

}  // namespace vocarin::chunking
