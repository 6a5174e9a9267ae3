// Speaker segments from per-frame speaker probabilities.
#include "arch/sortformer/sortformer.hpp"

#include <cmath>
#include <limits>

namespace transcribe {

// Scans each speaker's column of the row-major matrix once and turns every unbroken run of active
// frames into one time span, added after whatever `out` already holds.
void diarization_probs_to_speaker_segments(const float* probs, int32_t n_frames, int32_t n_speakers, double frame_ms,
                                           std::vector<ResultSpeakerSegment>& out) {
  if (n_speakers <= 0 || (probs == nullptr && n_frames > 0)) return;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int32_t s = 0; s < n_speakers; ++s) {
    int32_t open = -1;
    // The extra step at j == n_frames reads no probability and counts as inactive, which closes a
    // run still open at the end. With frame_ms 80, active frames 2 to 4 give 160 to 400 ms.
    for (int32_t j = 0; j <= n_frames; ++j) {
      const bool active =
          j < n_frames && probs[static_cast<size_t>(j) * static_cast<size_t>(n_speakers) + static_cast<size_t>(s)] > 0.5f;
      if (active) {
        if (open < 0) open = j;
        continue;
      }
      if (open < 0) continue;
      ResultSpeakerSegment seg;
      seg.t0_ms = std::llround(static_cast<double>(open) * frame_ms);
      seg.t1_ms = std::llround(static_cast<double>(j) * frame_ms);
      seg.speaker_id = s + 1;
      seg.p = nan;
      out.push_back(seg);
      open = -1;
    }
  }
}

}  // namespace transcribe
