#pragma once
// Pause markers before spoken commands. Recognition gives no pauses in its
// text, but it gives times for the pieces (segments) of the text: a spoken
// "new line" or "new paragraph" that followed a pause of at least 0.5 s gets
// PAUSE_MARKER (U+E001) right before it, so that the command pass takes it
// wherever it stands in the sentence.

#include <span>
#include <string>
#include <string_view>

namespace vocarin::text {

// One timed piece of a recognition result, times in seconds.
struct TimedPiece {
  std::string text;
  float start = 0.0f;
  float end = 0.0f;
};

// A gap at least this long before a command counts as a pause.
inline constexpr float PAUSE_THRESHOLD_S = 0.5f;

// The form in which pieces are compared: the letters and digits of `text`,
// each lower-cased (full mapping), "ё" as "е"; all else dropped.
std::string piece_normal_form(std::string_view text);

// `text` with PAUSE_MARKER inserted before every command that followed a
// pause. `pieces` are the timed parts of `text` in text order; `lead_in` is
// the silence known to precede their time origin (added to the first
// piece's start). When the commands found in the pieces and in the text do
// not pair up one to one, the text is returned unchanged rather than marked
// in the wrong place.
std::string assemble_segment_text(std::string_view text, std::span<const TimedPiece> pieces,
                                  float lead_in);

}  // namespace vocarin::text
