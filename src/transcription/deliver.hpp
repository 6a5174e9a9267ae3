// The last step of one dictation: the text passes under the right language,
// "transcription-event", the history and the daily statistics, insertion
// into the window remembered at recording start, "paste-result-event", and
// the overlay at rest or showing the failure. Runs on the dictation worker
// thread and blocks it for as long as the insertion takes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "audio/mod/recording_events.hpp"
#include "desktop/app.hpp"
#include "history/history_entry.hpp"
#include "paste/insert.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "text/passes.hpp"
#include "transcription/engine_status.hpp"
#include "transcription/recognize.hpp"

namespace vocarin::transcription {

inline constexpr std::string_view kRecognitionCancelled = "Распознавание отменено";
inline constexpr std::string_view kPasteUnavailable = "Вставка недоступна";

// What delivery calls out to; the product's are the application's own,
// tests record them.
struct DeliverySteps {
  std::function<std::string(std::string_view text, std::optional<std::string_view> language,
                            const settings::Settings&)>
      postprocess = text::postprocess_text;
  std::function<void(const TranscriptionEvent&)> emit_transcription;
  std::function<void(const PasteResultEvent&)> emit_paste_result;
  // The history row and the day's figures, written together.
  std::function<void(const history::NewHistoryEntry&, float wait_seconds)> record_dictation;
  std::function<void(std::string_view source, std::string_view message)> record_diagnostic;
  std::function<paste::Result(PasteState&, std::string_view text, const settings::Settings&,
                              const paste::IsCurrent&)>
      insert;
  const platform::clock::Clock* clock = &platform::clock::boot_clock();
};

DeliverySteps production_delivery_steps(const desktop::AppHandle& app);

// `stop` is the clock reading when the recording went to the worker;
// `is_current` answers whether this dictation is still the current one.
void deliver_transcript(const desktop::AppHandle& app, const settings::Settings& settings,
                        RecognitionOutcome outcome, platform::clock::Instant stop, const paste::IsCurrent& is_current);
void deliver_transcript(const desktop::AppHandle& app, const settings::Settings& settings,
                        RecognitionOutcome outcome, platform::clock::Instant stop, const paste::IsCurrent& is_current,
                        const DeliverySteps& steps);

// The language the text passes run under: "en" for a translation, else the
// detected one, else the settings language unless it is "auto".
std::optional<std::string> resolved_language(const RecordingTranscript& transcript, const settings::Settings& settings);
// The language reported and stored: "en" for a translation, else the
// detected one.
std::optional<std::string> reported_language(const RecordingTranscript& transcript);
// Seconds from `stop` to `now`; 0 when the clock reads earlier.
float wait_seconds(platform::clock::Instant stop, platform::clock::Instant now);

}  // namespace vocarin::transcription
