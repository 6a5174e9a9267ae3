// The inline cost between a press of the transcribe key and the start of
// recording: handle_recording_command(start) on a headless application with
// the product's managed objects replaced by stand-ins that do nothing, up to
// and including the (instant) recorder call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/events/typed_events.hpp"
#include "settings/store.hpp"
#include "shortcuts/recording.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;

class IdleAudio final : public AudioManager {
 public:
  float level() const override { return 0; }
  void close_idle_recorder() override {}
  void list_microphones(const desktop::AppHandle&, Completion<std::vector<MicrophoneInfo>>) override {}
  void test_microphone(const desktop::AppHandle&, Completion<MicrophoneTest>) override {}
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<OutputDevice>>) override {}
  std::expected<void, std::string> preview_feedback_sound(const desktop::AppHandle&) override { return {}; }
};

class IdleEngine final : public testkit::IdleTranscription {
 public:
  void live_stream_abort() override {}
};

class IdlePaste final : public PasteState {
 public:
  bool has_last_insertion() const override { return false; }
  void capture_paste_target() override {}
  std::optional<std::string> paste_target_title() const override { return "Document - Editor"; }
};

class IdleOverlay final : public Overlay {
 public:
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {}
  void overlay_settle(const desktop::AppHandle&) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string) override {}
  void overlay_show_recording(const desktop::AppHandle&) override {}
};

RecordingSteps idle_steps() {
  RecordingSteps s;
  s.start_recording = [](AudioManager&, const settings::Settings&,
                         audio::LiveSender) -> std::expected<void, std::string> { return {}; };
  s.stop_and_classify = [](AudioManager&, bool) { return audio::StoppedRecording{}; };
  s.stop_recording = [](AudioManager&, bool) {};
  s.set_recording_mute = [](const desktop::AppHandle&, bool) {};
  s.play_cue_if_enabled = [](const settings::Settings&, audio::FeedbackCue) {};
  s.start_live_worker = [](const desktop::AppHandle&, std::optional<std::string>) { return audio::LiveSender{}; };
  s.live_slot_take = [](const desktop::AppHandle&) { return std::optional<audio::LiveWorkerHandle>(); };
  s.policy_requires_update = [](const desktop::AppHandle&) { return false; };
  s.recording_start_gate = [](const desktop::AppHandle&, TranscriptionService& service) {
    service.begin_engine_use();
    return true;
  };
  s.transcribe_recording = [](TranscriptionService&, std::vector<float>, std::vector<audio::PauseMarker>,
                              std::optional<std::string>) -> transcription::RecognitionOutcome {
    return std::unexpected(std::optional<std::string>());
  };
  s.spawn_live_stream_close = [](const desktop::AppHandle&) {};
  s.finish_live_transcript = [](TranscriptionService&, audio::LiveWorkerHandle, float) {
    return std::optional<transcription::RecordingTranscript>();
  };
  s.deliver_transcript = [](const desktop::AppHandle&, const settings::Settings&, transcription::RecognitionOutcome,
                            platform::clock::Instant, std::function<bool()>) {};
  s.terminate_worker_process = [](std::uint32_t) {};
  return s;
}

void BM_RecordingCommandStart(benchmark::State& state) {
  std::string folder = (std::filesystem::temp_directory_path() / "vocarin-bench-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  auto store = std::make_shared<settings::SettingsStore>(
      settings::SettingsStore::load(std::filesystem::path(folder) / "settings.json"));
  testkit::RunningApp::Options options;
  options.setup = [store](const desktop::AppHandle& app) -> std::expected<void, std::string> {
    events::EventRegistrations registrations;
    (void)events::register_app_events(registrations);
    wire::TypeRegistry types;
    events::mount_event_registry(app, registrations.collect(types));
    app.register_state(store);
    app.register_state<AudioManager>(std::make_shared<IdleAudio>());
    app.register_state<TranscriptionService>(std::make_shared<IdleEngine>());
    app.register_state<PasteState>(std::make_shared<IdlePaste>());
    app.register_state<Overlay>(std::make_shared<IdleOverlay>());
    return {};
  };
  {
    testkit::RunningApp running(std::move(options));
    auto record = std::make_shared<ShortcutRecord>(std::nullopt, *tolvo_keys::parse_hotkey("Escape"), idle_steps());
    for (auto _ : state) {
      {
        // As the activation logic leaves it before a start.
        std::lock_guard lock(record->state_mutex);
        record->state.activation.recording = true;
      }
      handle_recording_command(*record, running.app(), RecordingCommand::start);
      // The recording "ends" without a command, so the next start is a
      // fresh one.
      std::lock_guard lock(record->command_mutex);
      record->recording_open = false;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_RecordingCommandStart);

}  // namespace

BENCHMARK_MAIN();
