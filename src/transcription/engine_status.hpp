// The engine's status and the outcome of one recognition, as the front end
// receives them.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "lib/base/events/typed_events.hpp"
#include "lib/base/wire/record.hpp"

namespace vocarin {

enum class EngineState { unloaded, loading, loaded, transcribing, failed };
VOC_ENUM(EngineState, "src/transcription", "", (unloaded, "unloaded", ""), (loading, "loading", ""),
         (loaded, "loaded", ""), (transcribing, "transcribing", ""), (failed, "failed", ""))

struct EngineStatus {
  EngineState state = EngineState::unloaded;
  std::optional<std::string> model_id;
  std::optional<std::string> error;
  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};
VOC_RECORD(EngineStatus, "src/transcription", "", VOC_FIELD(state, ""), VOC_FIELD(model_id, ""),
           VOC_FIELD(error, ""))

struct TranscriptionEvent {
  bool ok = false;
  std::string text;
  std::optional<std::string> language;
  float audio_seconds = 0;
  float elapsed_ms = 0;
  std::optional<std::string> error;
};
VOC_RECORD(TranscriptionEvent, "src/transcription", "", VOC_FIELD(ok, ""), VOC_FIELD(text, ""),
           VOC_FIELD(language, ""), VOC_FIELD(audio_seconds, ""), VOC_FIELD(elapsed_ms, ""),
           VOC_FIELD(error, ""))

}  // namespace vocarin

namespace vocarin::events {

inline std::expected<void, std::string> emit_engine_status(const EngineStatus& s, const desktop::AppHandle& app) {
  return emit(s, app);
}
inline std::expected<void, std::string> emit_transcription_event(const TranscriptionEvent& e,
                                                                 const desktop::AppHandle& app) {
  return emit(e, app);
}
// The sink the engine state machine calls after each status change (with
// its status lock released); the outcome of the emit is dropped.
inline std::function<void(const EngineStatus&)> engine_status_notifier(desktop::AppHandle app) {
  return [app = std::move(app)](const EngineStatus& status) { (void)emit_engine_status(status, app); };
}

}  // namespace vocarin::events
