// Events of one recording and of the insertion of its text.
#pragma once

#include <optional>
#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

enum class RecordingResult { captured, too_short, no_speech, failed };
// The wire strings are listed by hand, apart from the enum, so a new enumerator needs its entry
// here too.
VOC_ENUM(RecordingResult, "src/audio/mod", "", (captured, "captured", ""), (too_short, "too_short", ""),
         (no_speech, "no_speech", ""), (failed, "failed", ""))

struct RecordingResultEvent {
  // A default-constructed event claims a captured recording of zero seconds, so code that reports
  // another outcome must set this field.
  RecordingResult result = RecordingResult::captured;
  float seconds = 0;
  std::optional<std::string> message;
};
VOC_RECORD(RecordingResultEvent, "src/audio/mod",
           "The end of one recording. The audio itself stays in the back end for the recognizer (the next\n"
           "stage); the front end learns only the outcome.",
           VOC_FIELD(result, ""), VOC_FIELD(seconds, ""), VOC_FIELD(message, ""))

struct PasteResultEvent {
  // Starts as a failure, so an event that was never filled in does not claim an insertion.
  bool ok = false;
  std::optional<std::string> error;
};
VOC_RECORD(PasteResultEvent, "src/audio/mod", "Outcome of inserting the recognized text into the target window.",
           VOC_FIELD(ok, ""), VOC_FIELD(error, ""))

struct MicrophonesChangedEvent {};
// With no fields the payload is an empty object: a listener has to ask for the list itself.
VOC_RECORD(MicrophonesChangedEvent, "src/audio/mod",
           "The set of microphones changed (plugged/unplugged/default switched).")

}  // namespace vocarin
