/*
 * Binds the recording steps to the real audio, transcription, policy, updater and supervisor
 * functions. The lambdas capture nothing: each call works on the manager, service or application
 * handle its caller passes. Steps that need a concrete class downcast the interface first and
 * answer for a mismatch themselves, while the others forward directly.
 */
#include "shortcuts/recording_steps.hpp"

#include <sys/types.h>

#include "audio/mod/audio_commands.hpp"
#include "engine/supervisor/supervisor.hpp"
#include "policy/requires_update.hpp"
#include "transcription/deliver.hpp"
#include "transcription/live_stream.hpp"
#include "updater/gate.hpp"
#include "transcription/service.hpp"

namespace vocarin::shortcuts {

namespace {

constexpr const char* kNoRecorder = "Запись недоступна";

// The pointer form of the cast gives null for another implementation instead of throwing, so each
// caller tests the result. The pointer is borrowed from `manager`.
audio::AudioManagerImpl* recorder_of(AudioManager& manager) { return dynamic_cast<audio::AudioManagerImpl*>(&manager); }

}  // namespace

RecordingSteps production_recording_steps() {
  // The callables start empty: a field added to the record but not bound here still compiles, then
  // throws `std::bad_function_call` when first called.
  RecordingSteps s;
  s.start_recording = [](AudioManager& manager, const settings::Settings& settings,
                         audio::LiveSender live) -> std::expected<void, std::string> {
    auto* recorder = recorder_of(manager);
    // `live` came by value, so this refusal also destroys the sender.
    if (!recorder) return std::unexpected(std::string(kNoRecorder));
    return recorder->start_recording(settings, std::move(live));
  };
  s.stop_and_classify = [](AudioManager& manager, bool keep_open) {
    auto* recorder = recorder_of(manager);
    // The refusal travels as a failed result with its text as the message, because this step has
    // no separate error channel.
    if (!recorder) return audio::StoppedRecording{RecordingResult::failed, {}, {}, kNoRecorder, 0};
    return recorder->stop_and_classify(keep_open);
  };
  s.stop_recording = [](AudioManager& manager, bool keep_open) {
    // Without a recorder this does nothing; the step returns void, so the recorder's own result is
    // dropped.
    if (auto* recorder = recorder_of(manager)) (void)recorder->stop_recording(keep_open);
  };
  s.set_recording_mute = [](const desktop::AppHandle& app, bool on) { audio::set_recording_mute(app, on); };
  s.play_cue_if_enabled = [](const settings::Settings& settings, audio::FeedbackCue cue) {
    audio::play_cue_if_enabled(settings, cue);
  };
  s.start_live_worker = [](const desktop::AppHandle& app, std::optional<std::string> title) {
    return audio::start_live_worker(app, std::move(title));
  };
  s.live_slot_take = [](const desktop::AppHandle& app) { return audio::live_slot_take(app); };
  s.transcribe_recording = [](TranscriptionService& service, std::vector<float> samples,
                              std::vector<audio::PauseMarker> pauses,
                              std::optional<std::string> title) -> transcription::RecognitionOutcome {
    auto* engine = dynamic_cast<transcription::TranscriptionServiceImpl*>(&service);
    // The outcome's error type is an optional text, hence the explicit wrapping.
    if (!engine) return std::unexpected(std::optional<std::string>("Движок недоступен"));
    return transcription::transcribe_recording(*engine, std::move(samples), std::move(pauses), std::move(title));
  };
  s.spawn_live_stream_close = [](const desktop::AppHandle& app) { transcription::spawn_live_stream_close(app); };
  s.finish_live_transcript = [](TranscriptionService& service, audio::LiveWorkerHandle live, float seconds) {
    return transcription::finish_live_transcript(service, std::move(live), seconds);
  };
  s.policy_requires_update = [](const desktop::AppHandle& app) { return policy::policy_requires_update(app); };
  s.recording_start_gate = [](const desktop::AppHandle& app, TranscriptionService& service) {
    return updater::recording_start_gate(app, service);
  };
  s.deliver_transcript = [](const desktop::AppHandle& app, const settings::Settings& settings,
                            transcription::RecognitionOutcome outcome, platform::clock::Instant stop,
                            std::function<bool()> is_current) {
    // The predicate itself is handed on, not its present value, so delivery can ask again after a
    // cancel has changed the current id.
    transcription::deliver_transcript(app, settings, std::move(outcome), stop, is_current);
  };
  s.terminate_worker_process = [](std::uint32_t pid) {
    supervisor::terminate_worker_process(static_cast<pid_t>(pid));
  };
  return s;
}

}  // namespace vocarin::shortcuts
