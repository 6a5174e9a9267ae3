// The text of one recognised recording, from the whole recording or from
// its live stream.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock/clock.hpp"
#include "text/format/pause_markers.hpp"

namespace vocarin::transcription {

struct RecordingTranscript {
  std::string text;                       // with U+E000 at paragraph pauses
  std::vector<text::TimedPiece> segments;  // empty for a recognised recording
  std::optional<std::string> language;    // the first the worker reported
  platform::clock::Duration elapsed{};
  float audio_seconds = 0;  // the recording's length, before any padding
  bool translated = false;  // the request asked for English
};

// A transcript, an error text, or none: cancelled.
using RecognitionOutcome = std::expected<RecordingTranscript, std::optional<std::string>>;

}  // namespace vocarin::transcription
