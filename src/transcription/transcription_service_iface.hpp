// What the application core needs of the dictation pipeline's engine
// record, the insertion state, the overlay and the clipboard.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture/capture_sink.hpp"
#include "desktop/app.hpp"
#include "settings/settings.hpp"
#include "transcription/engine_status.hpp"
#include "transcription/recording_transcript.hpp"

namespace vocarin {

// What the worker reported when it loaded the current model.
struct LoadedModelInfo {
  std::string architecture;
  std::string variant;
  std::string backend;
  std::string device_name;
  std::uint64_t device_memory_mb = 0;  // 0: not reported
};

class TranscriptionService {
 public:
  virtual ~TranscriptionService() = default;
  virtual EngineStatus engine_status() const = 0;
  virtual std::optional<LoadedModelInfo> loaded_model_capabilities() const = 0;
  // True when the GPU failed for exactly the compute device set now.
  virtual bool gpu_blocked_for_setting() const = 0;
  // Id of the running worker process, 0 when none.
  virtual std::uint32_t worker_pid() const = 0;
  // A recording or recognition is in progress.
  virtual bool busy() const = 0;
  virtual void spawn_engine_setup_thread() = 0;
  virtual void spawn_unload_guard_thread() = 0;
  virtual void reload_on_model_change() = 0;
  // Body of unload_engine; completes on the runtime.
  virtual void unload_engine(const desktop::AppHandle& app,
                             std::function<void(std::expected<void, std::string>)> done) = 0;
  // Unloads unless an engine use is in progress ("Идёт распознавание:
  // выгрузка невозможна"); waits for a running load or request.
  virtual std::expected<void, std::string> unload_engine_checked() = 0;

  // Engine uses: every recording that starts begins one, ended exactly once;
  // the end may unload the model at once.
  virtual void begin_engine_use() = 0;
  virtual void end_engine_use() = 0;
  // The cancel: stops the recognition in progress at its next step and
  // marks the current worker as one not to reuse (the caller kills it next).
  virtual void set_abort() = 0;
  // Kills the running worker process, if any; the cancel's second step.
  virtual void kill_worker() = 0;
  // Loads the selected model in the background (recording start).
  virtual void spawn_model_preload_thread() = 0;

  // Recognises a finished recording with the selected model, loading it
  // when needed, in chunks that fit the model; `window_title` may become
  // part of the prompt. Runs under an engine use of its own, besides the
  // recording's.
  virtual transcription::RecognitionOutcome transcribe_recording(std::vector<float> samples,
                                                                 std::vector<audio::PauseMarker> pauses,
                                                                 std::optional<std::string> window_title) = 0;

  // Live text of a recording.
  // Whether the selected model streams (false when no model matches).
  virtual bool selected_model_streams() = 0;
  // Loads the selected model unless it is loaded, waiting for the load.
  virtual std::expected<void, std::string> preload_selected_model() = 0;
  // Opens a streaming recognition in the worker with the window title for
  // the prompt.
  virtual std::expected<void, std::string> live_stream_begin(std::optional<std::string> window_title) = 0;
  struct LiveText {
    std::string committed;  // final
    std::string tentative;  // may still change
  };
  // Sends 16 kHz samples to the open stream.
  virtual std::expected<LiveText, std::string> live_stream_feed(std::vector<float> samples) = 0;
  // Ends the open stream and gives its final text; `audio_seconds` is the
  // recording's length.
  virtual std::expected<transcription::RecordingTranscript, std::string> live_stream_finish(float audio_seconds) = 0;
  // Drops the open stream; nothing to report.
  virtual void live_stream_abort() = 0;
};

// The insertion target and the last insertion.
class PasteState {
 public:
  virtual ~PasteState() = default;
  virtual bool has_last_insertion() const = 0;
  // Remembers the foreground window and its title as the next insertion's
  // target (at every recording start).
  virtual void capture_paste_target() = 0;
  // The remembered target's title; none when it had none.
  virtual std::optional<std::string> paste_target_title() const = 0;
  // Inserts a finished text into the remembered target as the settings say
  // and keeps it as the last insertion; `is_current` answers whether the
  // dictation is still the current one. An error text for the user
  // otherwise.
  virtual std::expected<void, std::string> insert_transcript(std::string_view text,
                                                             const settings::Settings& settings,
                                                             const std::function<bool()>& is_current) = 0;
};

enum class OverlayPhase : std::uint8_t { ready = 0, collapsed = 1, recording = 2, recognising = 3, message = 4 };

class Overlay {
 public:
  virtual ~Overlay() = default;
  // Shows the overlay in the phase with the live texts and message; `live`
  // asks for the recording layout with room for live text.
  virtual void overlay_set_phase(const desktop::AppHandle& app, OverlayPhase phase, std::string committed,
                                 std::string tentative, std::optional<std::string> message, bool live) = 0;
  // Puts the overlay at rest as the current settings say.
  virtual void overlay_settle(const desktop::AppHandle& app) = 0;
  // Shows a message, back to rest after 2.5 s.
  virtual void overlay_show_message(const desktop::AppHandle& app, std::string text) = 0;
  // Shows the recording phase without live text and feeds it the
  // microphone level until the next phase or recording.
  virtual void overlay_show_recording(const desktop::AppHandle& app) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::string> set_clipboard_text(const std::string& text) = 0;
};

}  // namespace vocarin
