#include "shortcuts/recording.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "audio/feedback/feedback.hpp"
#include "audio/live/live_audio.hpp"
#include "audio/manager/audio_manager_iface.hpp"
#include "desktop/fatal.hpp"
#include "diagnostics/diagnostics.hpp"
#include "lib/base/events/typed_events.hpp"
#include "policy/requires_update.hpp"
#include "settings/changes.hpp"
#include "shortcuts/dictation.hpp"
#include "transcription/deliver.hpp"
#include "transcription/live_stream.hpp"
#include "updater/gate.hpp"

namespace vocarin::shortcuts {

using audio::FeedbackCue;

namespace {

void show_message(const desktop::AppHandle& app, std::string text) {
  if (auto overlay = app.find_state<Overlay>()) overlay->overlay_show_message(app, std::move(text));
}

void settle_overlay(const desktop::AppHandle& app) {
  if (auto overlay = app.find_state<Overlay>()) overlay->overlay_settle(app);
}

void mute(const desktop::AppHandle& app) {
  if (auto mute = app.find_state<MuteState>()) mute->mute_for_recording();
}

void unmute(const desktop::AppHandle& app) {
  if (auto mute = app.find_state<MuteState>()) mute->unmute_after_recording();
}

void kill_worker(TranscriptionService& service) {
  service.set_abort();
  service.kill_worker();
}

void start(ShortcutRecord& record, const desktop::AppHandle& app, AudioManager& audio) {
  {
    std::lock_guard lock(record.state_mutex);
    // A stop or cancel that was decided after this start ran first: the
    // start is superseded and nothing is left to undo.
    if (!record.state.activation.recording) return;
  }
  // A start decided while the previous recording's stop was still to run:
  // the recorder is already running for the recording the state shows.
  if (record.recording_open) return;

  auto refuse = [&](const char* text) {
    show_message(app, text);
    reset_after_refused_start(record);
  };
  if (policy::policy_requires_update(app)) return refuse(kUpdateRequired);
  if (dictation_busy().load()) return refuse(kRecognitionRunning);
  std::shared_ptr<TranscriptionService> service = app.find_state<TranscriptionService>();
  if (service && !updater::recording_start_gate(app, *service)) return refuse(kUpdateInstalling);

  const settings::Settings settings = settings::settings_snapshot(app);
  audio.play_cue(settings, FeedbackCue::Start);
  if (auto paste = app.find_state<PasteState>()) paste->capture_paste_target();
  audio::LiveSender live = audio::start_live_worker(app, captured_window_title(app));
  if (!live && service) service->spawn_model_preload_thread();

  auto started = audio.start_recording(settings, std::move(live));
  if (started) {
    record.recording_open = true;
    if (settings.mute_while_recording) mute(app);
    if (auto overlay = app.find_state<Overlay>()) overlay->overlay_show_recording(app);
    return;
  }
  const std::string message = started.error();
  transcription::spawn_live_stream_close(app);
  diagnostics::record_diagnostic_error(kRecordingSource, message);
  audio.play_cue(settings, FeedbackCue::Error);
  show_message(app, message);
  emit_recording_result(app, RecordingResult::failed, 0.0f, message);
  reset_after_refused_start(record);
}

void spawn_dictation(DictationHandoff handoff) {
  dictation_threads().fetch_add(1);
  try {
    std::thread([h = std::move(handoff)]() mutable {
      // The hand-off moves into the body and is released when it returns;
      // only then is the thread no longer counted.
      dictation_worker_thread(std::move(h));
      dictation_threads().fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    dictation_threads().fetch_sub(1);
    desktop::fatal("failed to spawn thread");
  }
}

void stop(ShortcutRecord& record, const desktop::AppHandle& app, AudioManager& audio) {
  if (!std::exchange(record.recording_open, false)) {
    // An earlier stop or cancel already ended the recording (or its start
    // was refused): there is nothing to classify.
    disarm_cancel_shortcut(record);
    return;
  }
  const settings::Settings settings = settings::settings_snapshot(app);
  audio::StoppedRecording stopped = audio.stop_and_classify(settings.keep_microphone_open);
  unmute(app);
  const bool failed = stopped.result == RecordingResult::failed;
  audio.play_cue(settings, failed ? FeedbackCue::Error : FeedbackCue::Stop);

  auto without_recognition = [&](const std::string& text, std::optional<std::string> message) {
    disarm_cancel_shortcut(record);
    transcription::spawn_live_stream_close(app);
    if (message) diagnostics::record_diagnostic_error(kRecordingSource, *message);
    show_message(app, text);
    emit_recording_result(app, stopped.result, stopped.seconds, std::move(message));
  };
  switch (stopped.result) {
    case RecordingResult::too_short: return without_recognition(kTooShort, std::nullopt);
    case RecordingResult::no_speech: return without_recognition(kNoSpeech, std::nullopt);
    case RecordingResult::failed: return without_recognition(stopped.message, stopped.message);
    case RecordingResult::captured: break;
  }

  emit_recording_result(app, RecordingResult::captured, stopped.seconds, std::nullopt);
  if (auto overlay = app.find_state<Overlay>())
    overlay->overlay_set_phase(app, OverlayPhase::recognising, {}, {}, std::nullopt, false);
  settings::Settings copy = settings;
  std::optional<audio::LiveWorkerHandle> live = audio::live_slot_take(app);
  std::shared_ptr<TranscriptionService> service = app.find_state<TranscriptionService>();
  if (!service) {
    disarm_cancel_shortcut(record);
    return;
  }
  DictationHandoff handoff;
  handoff.record = record.shared_from_this();
  handoff.service = std::move(service);
  handoff.live = std::move(live);
  handoff.seconds = stopped.seconds;
  handoff.samples = std::move(stopped.samples);
  handoff.pauses = std::move(stopped.pauses);
  handoff.settings = std::move(copy);
  handoff.window_title = captured_window_title(app);
  handoff.app = app;
  handoff.stop_instant = record.clock.now();
  handoff.dictation = dictation_id().fetch_add(1) + 1;
  dictation_busy().store(true);
  // The cancel key stays registered through the recognition, so that it can
  // still stop it; the worker thread disarms it when it ends.
  spawn_dictation(std::move(handoff));
}

void cancel(ShortcutRecord& record, const desktop::AppHandle& app, AudioManager& audio) {
  std::shared_ptr<TranscriptionService> service = app.find_state<TranscriptionService>();
  if (dictation_busy().load()) {
    // The running dictation becomes stale; the busy flag stays until its
    // thread ends.
    dictation_id().fetch_add(1);
    if (service) kill_worker(*service);
    settle_overlay(app);
    audio.play_cue(settings::settings_snapshot(app), FeedbackCue::Cancel);
    return;
  }
  // Also ends a model load begun at the recording's start, and an idle
  // worker that keeps a model loaded.
  if (service) kill_worker(*service);
  const settings::Settings settings = settings::settings_snapshot(app);
  // Only a recording still open holds an engine use for the close to end.
  if (std::exchange(record.recording_open, false)) {
    (void)audio.stop_recording(settings.keep_microphone_open);
    transcription::spawn_live_stream_close(app);
  }
  unmute(app);
  settle_overlay(app);
  audio.play_cue(settings, FeedbackCue::Cancel);
}

}  // namespace

void reset_after_refused_start(ShortcutRecord& record) {
  std::lock_guard lock(record.state_mutex);
  ActivationState& state = record.state.activation;
  state.recording = false;
  state.latched = false;
  state.press_time.reset();
  // Read under the lock the worker thread clears the flag under, so the
  // worker's own disarm always follows.
  if (!dictation_busy().load()) unregister_cancel_hotkey(record, record.state);
}

void handle_recording_command(ShortcutRecord& record, const desktop::AppHandle& app, RecordingCommand command) {
  std::unique_lock lock(record.command_mutex);
  handle_recording_command_held(record, app, command);
}

void handle_recording_command_held(ShortcutRecord& record, const desktop::AppHandle& app, RecordingCommand command) {
  (void)events::emit(RecordingCommandEvent{command}, app);
  std::shared_ptr<AudioManager> audio = app.find_state<AudioManager>();
  if (!audio) {
    reset_after_refused_start(record);
    return;
  }
  switch (command) {
    case RecordingCommand::start: return start(record, app, *audio);
    case RecordingCommand::stop: return stop(record, app, *audio);
    case RecordingCommand::cancel: return cancel(record, app, *audio);
  }
}

std::optional<std::string> captured_window_title(const desktop::AppHandle& app) {
  const settings::Settings settings = settings::settings_snapshot(app);
  if (!settings.window_context) return std::nullopt;
  auto paste = app.find_state<PasteState>();
  if (!paste) return std::nullopt;
  return paste->paste_target_title();
}

void emit_recording_result(const desktop::AppHandle& app, RecordingResult result, float seconds,
                           std::optional<std::string> message) {
  (void)events::emit(RecordingResultEvent{result, seconds, std::move(message)}, app);
}

void dictation_worker_thread(DictationHandoff h) {
  // Nothing may leave the thread's entry, and whatever the pipeline throws,
  // the steps after it still run: a busy flag left set would refuse every
  // later recording.
  try {
    std::optional<transcription::RecordingTranscript> live_text;
    if (h.live) live_text = transcription::finish_live_transcript(*h.service, std::move(*h.live), h.seconds);
    transcription::RecognitionOutcome outcome = transcription::RecognitionOutcome::cancelled();
    if (live_text) {
      outcome = std::move(*live_text);
    } else if (dictation_is_current(h.dictation)) {
      outcome = h.service->transcribe_recording(std::move(h.samples), std::move(h.pauses), h.window_title);
    }
    if (dictation_is_current(h.dictation)) {
      transcription::deliver_transcript(h.app, h.settings, std::move(outcome), h.stop_instant,
                                        [id = h.dictation] { return dictation_is_current(id); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dictation: %s\n", e.what());
  } catch (...) {
    std::fputs("dictation: unknown failure\n", stderr);
  }
  try {
    h.service->end_engine_use();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dictation: %s\n", e.what());
  } catch (...) {
    std::fputs("dictation: unknown failure\n", stderr);
  }
  // Disarm and clear under one hold of the state lock: a refused start reads
  // the flag under it and leaves the key to this disarm.
  std::lock_guard lock(h.record->state_mutex);
  try {
    if (!h.record->state.activation.recording) unregister_cancel_hotkey(*h.record, h.record->state);
  } catch (...) {
    std::fputs("dictation: the cancel key could not be disarmed\n", stderr);
  }
  dictation_busy().store(false);
}

}  // namespace vocarin::shortcuts
