/*
 * Carries one recognition outcome through to the user. The shorter deliver_transcript overload
 * supplies the production steps, and the longer one does the work in a fixed order. It asks
 * is_current twice, before the first event and again before the insertion, so a cancel between the
 * two leaves the transcription event and any history row in place but inserts nothing and sends no
 * paste result. A failed recognition ends after its event, the diagnostic and the overlay message.
 */
#include "transcription/deliver.hpp"

#include "diagnostics/diagnostics.hpp"
#include "history/history.hpp"
#include "transcription/engine_status.hpp"
#include "text/unicode/unicode.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::transcription {
namespace {

float to_seconds(platform::clock::Duration d) {
  // Fractions survive the conversion: 1500 ms gives 1.5, not 1.
  return static_cast<float>(std::chrono::duration<double>(d).count());
}

}  // namespace

std::optional<std::string> reported_language(const RecordingTranscript& transcript) {
  if (transcript.translated) return std::string("en");
  return transcript.language;
}

std::optional<std::string> resolved_language(const RecordingTranscript& transcript,
                                             const settings::Settings& settings) {
  if (auto language = reported_language(transcript)) return language;
  if (settings.selected_language == "auto") return std::nullopt;
  return settings.selected_language;
}

float wait_seconds(platform::clock::Instant stop, platform::clock::Instant now) {
  return to_seconds(now.saturating_since(stop));
}

DeliverySteps production_delivery_steps(const desktop::AppHandle& app) {
  DeliverySteps steps;
  // The lambda holds its own copy of the handle, so the steps do not depend on the caller's
  // reference. A failed emit is ignored and does not stop the delivery.
  steps.emit_transcription = [app](const TranscriptionEvent& e) { (void)events::emit_transcription_event(e, app); };
  steps.emit_paste_result = [app](const PasteResultEvent& e) { (void)events::emit(e, app); };
  steps.record_dictation = [app](const history::NewHistoryEntry& entry, float wait) {
    history::record_dictation(app, entry, wait);
  };
  steps.record_diagnostic = [](std::string_view source, std::string_view message) {
    diagnostics::record_diagnostic_error(source, message);
  };
  steps.insert = [](PasteState& state, std::string_view text, const settings::Settings& settings,
                    const paste::IsCurrent& is_current) -> paste::Result {
    return state.insert_transcript(text, settings, is_current);
  };
  return steps;
}

void deliver_transcript(const desktop::AppHandle& app, const settings::Settings& settings,
                        RecognitionOutcome outcome, platform::clock::Instant stop, const paste::IsCurrent& is_current) {
  // The temporary steps live until this call returns, which is long enough because the delivery
  // runs synchronously.
  deliver_transcript(app, settings, std::move(outcome), stop, is_current, production_delivery_steps(app));
}

void deliver_transcript(const desktop::AppHandle& app, const settings::Settings& settings,
                        RecognitionOutcome outcome, platform::clock::Instant stop, const paste::IsCurrent& is_current,
                        const DeliverySteps& steps) {
  // 1-3: the wait, the language, the passes and the event's payload.
  const float wait = wait_seconds(stop, steps.clock->now());
  TranscriptionEvent event;
  std::string processed;
  std::optional<std::string> language;
  if (outcome) {
    // May stay empty where the passes still get a language: with nothing detected and "ru" in the
    // settings, the passes run under "ru" while the event and the history carry none.
    language = reported_language(*outcome);
    const auto passes_language = resolved_language(*outcome, settings);
    // The view points into passes_language, so that string has to outlive the call.
    processed = steps.postprocess(outcome->text, passes_language ? std::optional<std::string_view>(*passes_language)
                                                                      : std::nullopt,
                                       settings);
    event.ok = true;
    event.text = processed;
    event.language = language;
    event.audio_seconds = outcome->audio_seconds;
    event.elapsed_ms = static_cast<float>(std::chrono::duration<double, std::milli>(outcome->elapsed).count());
  } else {
    // An outcome with neither a transcript nor a failure text is a cancelled recognition. The
    // error is therefore always set on this branch, and the dereferences further down rely on
    // that.
    event.error = outcome.failure().value_or(std::string(kRecognitionCancelled));
  }

  // 4: a dictation cancelled meanwhile reports nothing at all.
  if (!is_current()) return;
  steps.emit_transcription(event);

  // The overlay may be absent, so its calls are guarded and the other steps run without it.
  auto overlay = app.find_state<Overlay>();
  if (!outcome) {
    steps.record_diagnostic("распознавание", *event.error);
    if (overlay) overlay->overlay_show_message(app, *event.error);
    return;
  }

  // 7: only a text with something in it is stored and counted.
  if (!settings::trim_white_space(processed).empty()) {
    history::NewHistoryEntry entry;
    entry.text = processed;
    if (language) entry.language = *language;
    entry.model = settings.selected_model;
    entry.audio_seconds = outcome->audio_seconds;
    entry.translated = outcome->translated;
    // `wait` was read on entry, so the time spent in the text passes is not part of it. A blank
    // text skips this step but still goes on to the insertion.
    steps.record_dictation(entry, wait);
  }

  // 8: a cancel during the history write stops the insertion.
  if (!is_current()) return;
  // Starts as a failure, so a missing PasteState takes the same path as a failed insertion: an
  // event with the error, a diagnostic and the overlay message.
  paste::Result inserted = std::unexpected(std::string(kPasteUnavailable));
  if (auto state = app.find_state<PasteState>()) inserted = steps.insert(*state, processed, settings, is_current);

  PasteResultEvent result;
  result.ok = inserted.has_value();
  if (!inserted) result.error = inserted.error();
  // Sent for success and failure alike, before the overlay changes.
  steps.emit_paste_result(result);

  if (inserted) {
    if (overlay) overlay->overlay_settle(app);
    return;
  }
  steps.record_diagnostic("вставка", inserted.error());
  if (overlay) overlay->overlay_show_message(app, inserted.error());
}

}  // namespace vocarin::transcription
