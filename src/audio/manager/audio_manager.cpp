/*
 * Opens the microphone, runs one recording at a time and turns its end into samples or an error
 * text. start_recording and stop_recording share the kept recorder and the recording flag under
 * one mutex; stop_and_classify and the microphone test are built on them. Between recordings an
 * open recorder may be kept, and the next start reuses it if the microphone and channel settings
 * are unchanged. The commands for the interface pass slow work to run_blocking and answer through
 * a completion.
 */
#include "audio/manager/audio_manager.hpp"

#include <cmath>
#include <cstdio>
#include <format>
#include <thread>
#include <utility>

#include "audio/feedback/feedback.hpp"
#include "lib/base/wire/wire.hpp"
#include "settings/changes.hpp"

namespace vocarin::audio {

namespace tr = tolvo_recorder;

namespace {

// Does nothing for a null pointer and drops the error of the close. The pointer is null
// afterwards.
void close_quietly(std::unique_ptr<tr::Recorder>& recorder) {
  if (!recorder) return;
  (void)tr::recorder_close(*recorder);
  recorder.reset();
}

}  // namespace

AudioManagerImpl::AudioManagerImpl(std::shared_ptr<tr::CaptureBackend> backend, tr::RecorderTimings timings,
                                   tr::FailureHandler on_failure)
    : backend_(std::move(backend)), timings_(timings), on_failure_(std::move(on_failure)) {}

std::shared_ptr<AudioManagerImpl> AudioManagerImpl::for_app() {
  tr::FailureHandler print = [](tr::RecorderError e) {
    std::fputs(std::format("microphone failed: {}\n", tr::recorder_error_display(e)).c_str(), stderr);
  };
  return std::make_shared<AudioManagerImpl>(tr::WasapiBackend::shared(), tr::RecorderTimings::application(),
                                            std::move(print));
}

std::expected<std::vector<tr::DeviceInfo>, tr::RecorderError> AudioManagerImpl::list_inputs() const {
  auto list = backend_->list_inputs();
  if (!list) return std::unexpected(tr::recorder_error_from_backend(list.error(), std::nullopt));
  return *list;
}

// The failure handler is passed without a move, since later recorders need it too.
std::expected<std::unique_ptr<tr::Recorder>, tr::RecorderError> AudioManagerImpl::open(tr::RecorderConfig config) {
  return tr::recorder_open(backend_, std::move(config), on_failure_, timings_);
}

// Without voice detection the sink gets no gate at all. The caller owns the sink until it hands it
// to a recorder.
std::unique_ptr<AppCaptureSink> AudioManagerImpl::make_capture_sink(bool vad_enabled, LiveSender live) {
  return std::make_unique<AppCaptureSink>(level_, vad_enabled ? std::optional<VadGate>(vad_gate_new()) : std::nullopt,
                                          std::move(live));
}

std::expected<void, std::string> AudioManagerImpl::start_recording(const settings::Settings& settings,
                                                                   LiveSender live) {
  std::lock_guard lock(mutex_);
  // The check and the later change of the flag happen under the same lock, so two starts at once
  // cannot both pass.
  if (recording_) return std::unexpected(std::string("Запись уже идёт"));

  // The kept recorder leaves the member first, so every failure below leaves the manager without
  // one. The reset is needed because a moved-from optional still counts as filled.
  std::optional<KeptRecorder> kept = std::move(kept_);
  kept_.reset();
  if (kept) {
    // Compares the settings saved at the last open, not the device that was really opened.
    if (kept->microphone == settings.selected_microphone && kept->channel == settings.selected_channel) {
      // The live sender is copied here, not moved: if the restart is refused, the fresh recorder
      // below still needs it.
      auto sink = make_capture_sink(settings.vad_enabled, live);
      // The recorder takes ownership of the sink, so its address is noted before the move.
      // stop_recording uses it to recognise the sink that comes back.
      AppCaptureSink* handed = sink.get();
      auto started = tr::recorder_start(*kept->recorder, std::move(sink));
      if (started) {
        kept->sink = handed;
        kept_ = std::move(kept);
        recording_ = true;
        return {};
      }
      // The refused sink goes with `started`; a fresh recorder follows.
    }
    // Reached when the settings differ or the restart was refused. The old recorder is closed
    // before another one is opened.
    close_quietly(kept->recorder);
    kept.reset();
  }

  // Stays empty for "default", for a microphone that is no longer listed and when the listing
  // fails. The recorder is then opened without a named device instead of the start failing.
  std::optional<std::string> device;
  if (settings.selected_microphone != "default") {
    if (auto list = backend_->list_inputs()) {
      for (const auto& d : *list)
        if (d.id == settings.selected_microphone) device = d.id;
    }
  }
  tr::RecorderConfig config;
  config.frames_per_chunk = kBlockSamples;
  config.device = device;
  config.sample_rate = 16000;
  config.pause_when_idle = false;
  // The limit keeps the cast to 16 bits exact: 65535 still fits, while 65536 would wrap to channel
  // 0. Without a usable channel the mean of the channels is recorded.
  config.channel_mode = settings.selected_channel && *settings.selected_channel < 65536
                            ? tr::ChannelMode::single(static_cast<std::uint16_t>(*settings.selected_channel))
                            : tr::ChannelMode::mean();
  auto opened = open(config);
  // A saved channel may not exist on the device that was opened, so this one error gets a second
  // try with the mean. Other errors go to the caller.
  if (!opened && opened.error().kind() == tr::ErrorKind::InvalidChannel) {
    config.channel_mode = tr::ChannelMode::mean();
    opened = open(config);
  }
  if (!opened)
    return std::unexpected(std::format("Не удалось открыть микрофон: {}", tr::recorder_error_display(opened.error())));

  std::unique_ptr<tr::Recorder> recorder = std::move(*opened);
  auto sink = make_capture_sink(settings.vad_enabled, std::move(live));
  AppCaptureSink* handed = sink.get();
  auto started = tr::recorder_start(*recorder, std::move(sink));
  if (!started) {
    std::string text = tr::recorder_error_display(started.error().error);
    recorder.reset();  // closes it
    return std::unexpected(std::format("Не удалось начать запись: {}", text));
  }
  // Saves the settings that were asked for, even after a fallback to another device or to the
  // mean. The next start with the same settings thus reuses this recorder.
  kept_ = KeptRecorder{std::move(recorder), handed, settings.selected_microphone, settings.selected_channel};
  recording_ = true;
  return {};
}

std::expected<CapturedAudio, std::string> AudioManagerImpl::stop_recording(bool keep_microphone_open) {
  std::lock_guard lock(mutex_);
  const bool was = recording_;
  // The flag is cleared before anything can fail, so no error below leaves the manager refusing
  // new recordings.
  recording_ = false;
  if (!was || !kept_) return std::unexpected(std::string("Запись не идёт"));

  KeptRecorder kept = std::move(*kept_);
  kept_.reset();
  // The kept recorder must not hold on to this address: the sink is destroyed with the stop result
  // at the end of this call.
  AppCaptureSink* const handed = std::exchange(kept.sink, nullptr);
  auto stopped = tr::recorder_stop(*kept.recorder);
  if (!stopped) {
    // A recorder that failed to stop is closed even if the microphone should stay open.
    close_quietly(kept.recorder);
    return std::unexpected(tr::recorder_error_display(stopped.error()));
  }
  const auto* failed = std::get_if<tr::RecordingEnd::Failed>(&stopped->stats.end.value);
  // A recording that ended in a failure also costs the recorder its place, so the next start opens
  // the device afresh.
  if (keep_microphone_open && !failed)
    kept_ = std::move(kept);
  else
    close_quietly(kept.recorder);
  if (failed)
    return std::unexpected(
        std::format("Микрофон отключился во время записи: {}", tr::recorder_error_display(failed->error)));
  // The recorder gives back the sink this manager handed it; `stopped`
  // owns it until the recording is taken out.
  if (!handed || stopped->sink.get() != handed) return CapturedAudio{};
  return sink_finish(std::move(*handed));
}

// The order of the checks decides. Length comes first, so a short recording is too_short even with
// speech in it. Samples come next, and only without any does the silent flag separate a microphone
// that gave no sound from sound without speech.
StoppedRecording AudioManagerImpl::stop_and_classify(bool keep_microphone_open) {
  StoppedRecording out;
  auto captured = stop_recording(keep_microphone_open);
  if (!captured) {
    out.result = RecordingResult::failed;
    out.message = std::move(captured.error());
    out.seconds = 0;
    return out;
  }
  out.seconds = static_cast<float>(captured->frames) / 16000.0f;
  // At 16000 frames a second, 4799 frames are too short and 4800, exactly 0.3 s, are long enough.
  if (out.seconds < 0.3f) {
    out.result = RecordingResult::too_short;
  } else if (!captured->samples.empty()) {
    out.result = RecordingResult::captured;
    out.samples = std::move(captured->samples);
    out.pauses = std::move(captured->pauses);
  } else if (captured->silent) {
    out.result = RecordingResult::failed;
    out.message = kNoSoundMessage;
  } else {
    out.result = RecordingResult::no_speech;
  }
  return out;
}

void AudioManagerImpl::play_cue(const settings::Settings& settings, FeedbackCue cue) {
  play_cue_if_enabled(settings, cue);
}

std::expected<MicrophoneTest, std::string> AudioManagerImpl::run_microphone_test(const settings::Settings& settings,
                                                                                 std::chrono::milliseconds duration) {
  // No lock of its own: the start and the stop lock as usual, so a
  // dictation during the test is refused as any second recording is.
  if (auto started = start_recording(settings, {}); !started) return std::unexpected(started.error());
  // The mutex is free during the sleep, so state queries are answered. If someone else stops the
  // recording meanwhile, the stop below returns an error and the test reports it.
  std::this_thread::sleep_for(duration);
  auto captured = stop_recording(settings.keep_microphone_open);
  if (!captured) return std::unexpected(captured.error());
  MicrophoneTest t;
  t.peak = captured->peak;
  t.sound_heard = captured->peak >= 0.02f;  // false for NaN
  // With voice detection off there is no gate to judge the sound, so samples alone do not count as
  // speech.
  t.speech_detected = settings.vad_enabled && !captured->samples.empty();
  return t;
}

void AudioManagerImpl::close_idle_recorder() {
  std::lock_guard lock(mutex_);
  // A running recording is left alone, which makes the call harmless at any moment.
  if (recording_ || !kept_) return;
  close_quietly(kept_->recorder);
  kept_.reset();
}

bool AudioManagerImpl::recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

bool AudioManagerImpl::has_kept() const {
  std::lock_guard lock(mutex_);
  return kept_.has_value();
}

void AudioManagerImpl::list_microphones(const desktop::AppHandle& app, Completion<std::vector<MicrophoneInfo>> done) {
  // The task captures the backend and not this, so it does not depend on the manager's lifetime.
  std::shared_ptr<tr::CaptureBackend> backend = backend_;
  run_blocking<std::vector<MicrophoneInfo>>(
      app,
      [backend]() -> std::expected<std::vector<MicrophoneInfo>, std::string> {
        auto list = backend->list_inputs();
        if (!list) return std::unexpected(tr::recorder_error_display(tr::recorder_error_from_backend(list.error(), {})));
        return microphone_infos(*list);
      },
      std::move(done));
}

void AudioManagerImpl::test_microphone(const desktop::AppHandle& app, Completion<MicrophoneTest> done) {
  // The settings are copied before the task starts, so changes during the two seconds do not
  // affect the test.
  settings::Settings snapshot = settings::settings_snapshot(app);
  // The command holds the manager for the length of the test.
  auto self = audio_manager_of(app);
  // Without a usable manager the completion is called right here, on the caller's thread.
  if (!self) {
    done(std::unexpected(std::string("Аудио недоступно")));
    return;
  }
  run_blocking<MicrophoneTest>(
      app, [self, snapshot] { return self->run_microphone_test(snapshot, std::chrono::seconds(2)); }, std::move(done));
}

void AudioManagerImpl::list_output_devices(const desktop::AppHandle& app, Completion<std::vector<OutputDevice>> done) {
  // The namespace is needed: inside the class the bare name would find this member function.
  run_blocking<std::vector<OutputDevice>>(app, [] { return audio::list_output_devices(); }, std::move(done));
}

std::expected<void, std::string> AudioManagerImpl::preview_feedback_sound(const desktop::AppHandle& app) {
  return start_preview_cue(settings::settings_snapshot(app));
}

// Returns null both when no manager is registered and when the registered one is of another type,
// so callers have to check.
std::shared_ptr<AudioManagerImpl> audio_manager_of(const desktop::AppHandle& app) {
  return std::dynamic_pointer_cast<AudioManagerImpl>(app.find_state<vocarin::AudioManager>());
}

// Keeps the order of the devices; an empty list gives an empty result.
std::vector<MicrophoneInfo> microphone_infos(const std::vector<tr::DeviceInfo>& devices) {
  std::vector<MicrophoneInfo> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(MicrophoneInfo{d.id, d.name, d.is_default, d.channels});
  return out;
}

std::string serialize_microphone_info(const MicrophoneInfo& info) { return wire::write(info); }
std::string serialize_microphone_test(const MicrophoneTest& test) { return wire::write(test); }

}  // namespace vocarin::audio
