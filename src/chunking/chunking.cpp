/*
 * Plans cuts over sample positions, refines the forced ones against the audio and joins the
 * recognised texts. snap_hard_cuts works on the list plan_chunks returns. The pause length stored
 * with each chunk steers the later steps: exactly 0 marks a cut that may be moved, and a value at
 * or above the paragraph threshold becomes a paragraph marker. Planning and joining derive that
 * threshold the same way, so both need the same pause setting.
 */
#include "chunking/chunking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "text/pattern.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::chunking {
namespace {

constexpr float kMinCutDistanceS = 3.0f;
constexpr float kMinPauseS = 0.3f;
// With a setting of 1.0 s, a 0.95 s pause still makes a paragraph and a 0.85 s one does not.
constexpr float kParagraphMargin = 0.1f;
constexpr std::uint64_t kWindow = 800;           // 50 ms
constexpr std::uint64_t kStep = 400;             // 25 ms
constexpr std::uint64_t kSearchBefore = 64000;   // 4 s
constexpr std::uint64_t kPreviousStartGap = 48000;  // 3 s

constexpr std::string_view kParagraphMarker = text::PARAGRAPH_MARKER;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";         // U+2026

std::string_view strip_dots_front(std::string_view s) {
  while (true) {
    if (s.starts_with('.')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kEllipsis)) {
      s.remove_prefix(kEllipsis.size());
    } else {
      return s;
    }
  }
}

std::string_view strip_dots_back(std::string_view s) {
  while (true) {
    if (s.ends_with('.')) {
      s.remove_suffix(1);
    } else if (s.ends_with(kEllipsis)) {
      s.remove_suffix(kEllipsis.size());
    } else {
      return s;
    }
  }
}

// Mean of squares of one window (double sums: the order of summation is
// free, only the smallest window matters).
double window_energy(std::span<const float> samples, std::uint64_t from) {
  double sum = 0;
  for (std::uint64_t k = from; k < from + kWindow; ++k) {
    const double v = samples[static_cast<std::size_t>(k)];
    sum += v * v;
  }
  return sum / static_cast<double>(kWindow);
}

}  // namespace

std::uint64_t limit_samples(float limit_seconds) {
  const float samples = limit_seconds * 16000.0f;
  if (!(samples > 0.0f)) return 0;  // negative and NaN
  // The bound is 2^64; converting a float this large to the integer type would be undefined
  // behaviour.
  if (samples >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(samples);
}

std::vector<AudioChunk> plan_chunks(std::uint64_t total, std::span<const audio::PauseMarker> pauses, bool limit_on,
                                    float limit_seconds, bool fmt_pause_paragraphs, float fmt_pause_s) {
  // A limit below one sample could never move a cut forward.
  const std::uint64_t max = std::max<std::uint64_t>(limit_samples(limit_seconds), 1);
  const float threshold = fmt_pause_s - kParagraphMargin;
  std::vector<AudioChunk> chunks;
  std::uint64_t start = 0;
  float pause_before = 0.0f;
  while (true) {
    std::optional<audio::PauseMarker> cut;  // a cut decided during the scan
    std::optional<audio::PauseMarker> candidate;
    for (const auto& m : pauses) {
      // Every chunk rescans from the first marker. Without the clamp, a marker before the start
      // would wrap to a huge distance and end the scan at the limit check.
      const std::uint64_t elapsed = m.position >= start ? m.position - start : 0;
      if (static_cast<float>(elapsed) / 16000.0f < kMinCutDistanceS) continue;
      // Stopping here relies on markers in ascending position. A cut at the very end would leave
      // an empty chunk.
      if (m.position >= total) break;
      if (limit_on && elapsed > max) break;
      if (fmt_pause_paragraphs && m.seconds >= threshold) {
        cut = m;
        break;
      }
      if (m.seconds < kMinPauseS) continue;
      if (candidate && !(m.seconds > candidate->seconds)) continue;
      candidate = m;
    }
    std::uint64_t at;
    float next_pause;
    if (cut) {
      at = cut->position;
      next_pause = cut->seconds;
    } else if (limit_on && total - start > max) {
      // With 60 s in total, a 27 s limit and a start at 26 s, 34 s remain. Without a usable pause
      // the cut falls at 53 s, and the last 7 s become the final chunk.
      if (candidate) {
        at = candidate->position;
        next_pause = candidate->seconds;
      } else {
        at = start + max;
        next_pause = 0.0f;
      }
    } else {
      chunks.push_back({start, total, pause_before});
      return chunks;
    }
    chunks.push_back({start, at, pause_before});
    start = at;
    pause_before = next_pause;
  }
}

void snap_hard_cuts(std::span<const float> samples, std::uint64_t total, std::vector<AudioChunk>& chunks,
                    std::uint64_t max_chunk_samples) {
  const std::uint64_t available = std::min<std::uint64_t>(total, samples.size());
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].pause_before != 0.0f) continue;
    const std::uint64_t cut = chunks[i].start;
    // For a cut at 53 s and a previous start at 26 s the search begins at 49 s; a previous start
    // at 50 s would leave no room for a window.
    const std::uint64_t lo =
        std::max(cut > kSearchBefore ? cut - kSearchBefore : 0, chunks[i - 1].start + kPreviousStartGap);
    if (lo + kWindow > cut) continue;
    std::optional<std::uint64_t> best;
    double best_energy = 0;
    for (std::uint64_t w = lo; w + kWindow <= cut; w += kStep) {
      if (w + kWindow > available) break;
      // Later middles shorten the following chunk, so a refused window is skipped and the search
      // goes on. If that chunk ends at 54 s and may hold 30 s, middles before 24 s are refused.
      const std::uint64_t middle = w + kStep;
      // The chunk after the cut grows by what the cut moves; it must still
      // fit the model.
      if (chunks[i].end - middle > max_chunk_samples) continue;
      const double e = window_energy(samples, w);
      if (!best || e < best_energy) {
        best = w;
        best_energy = e;
      }
    }
    if (!best) continue;
    const std::uint64_t moved = *best + kStep;
    // Both sides move together to keep the chunks free of gaps; the next round measures its 3 s
    // from this moved start.
    chunks[i - 1].end = moved;
    chunks[i].start = moved;
  }
}

std::string join_chunk_texts(const std::vector<ChunkText>& texts, bool fmt_pause_paragraphs, float fmt_pause_s) {
  const float threshold = fmt_pause_s - kParagraphMargin;
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string text = settings::trim_white_space(texts[i].text);
    if (i > 0) text = settings::trim_white_space(strip_dots_front(text));
    if (i + 1 < texts.size()) text = settings::trim_white_space(strip_dots_back(text));
    // A dropped text takes its own pause with it; the next text's pause picks the separator.
    if (text.empty()) continue;
    if (!out.empty()) {
      if (fmt_pause_paragraphs && texts[i].pause_before >= threshold) {
        out += kParagraphMarker;
      } else {
        out += ' ';
      }
    }
    out += text;
  }
  return out;
}

}  // namespace vocarin::chunking
