// The text of one recognised recording, from the whole recording or from
// its live stream.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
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

// How the recognition of a recording ended: with its transcript, failed
// with an error text for the user, or cancelled.
class RecognitionOutcome {
 public:
  struct Failed {
    std::string message;
  };
  struct Cancelled {};

  RecognitionOutcome(RecordingTranscript transcript) : value_(std::move(transcript)) {}
  RecognitionOutcome(Failed failed) : value_(std::move(failed)) {}
  RecognitionOutcome(Cancelled cancelled) : value_(cancelled) {}
  static RecognitionOutcome failed(std::string message) { return Failed{std::move(message)}; }
  static RecognitionOutcome cancelled() { return Cancelled{}; }

  // Whether it gave a transcript, and the transcript.
  explicit operator bool() const { return std::holds_alternative<RecordingTranscript>(value_); }
  const RecordingTranscript& operator*() const { return std::get<RecordingTranscript>(value_); }
  RecordingTranscript& operator*() { return std::get<RecordingTranscript>(value_); }
  const RecordingTranscript* operator->() const { return &**this; }
  RecordingTranscript* operator->() { return &**this; }
  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value_); }
  // The failure's text; none for a transcript or a cancel.
  std::optional<std::string> failure() const {
    if (const auto* f = std::get_if<Failed>(&value_)) return f->message;
    return std::nullopt;
  }

 private:
  std::variant<RecordingTranscript, Failed, Cancelled> value_;
};

}  // namespace vocarin::transcription
