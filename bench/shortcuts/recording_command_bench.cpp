// The inline cost between a press of the transcribe key and the start of
// recording: handle_recording_command(start) on a headless application with
// the product's managed objects replaced by stand-ins that do nothing, up to
// and including the (instant) recorder call.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "kit/app/idle_audio.hpp"
#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/events/app_events.hpp"
#include "settings/store.hpp"
#include "shortcuts/recording.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;

// A recorder that starts at once.
class InstantAudio final : public testkit::IdleAudio {
 public:
  std::expected<void, std::string> start_recording(const settings::Settings&, audio::LiveSender) override {
    return {};
  }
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
  std::expected<void, std::string> insert_transcript(std::string_view, const settings::Settings&,
                                                     const std::function<bool()>&) override {
    return {};
  }
};

class IdleOverlay final : public Overlay {
 public:
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase, std::string, std::string, std::optional<std::string>,
                         bool) override {}
  void overlay_settle(const desktop::AppHandle&) override {}
  void overlay_show_message(const desktop::AppHandle&, std::string) override {}
  void overlay_show_recording(const desktop::AppHandle&) override {}
};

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
    app.register_state<AudioManager>(std::make_shared<InstantAudio>());
    app.register_state<TranscriptionService>(std::make_shared<IdleEngine>());
    app.register_state<PasteState>(std::make_shared<IdlePaste>());
    app.register_state<Overlay>(std::make_shared<IdleOverlay>());
    return {};
  };
  {
    testkit::RunningApp running(std::move(options));
    auto record = std::make_shared<ShortcutRecord>(std::nullopt, *tolvo_keys::parse_hotkey("Escape"));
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
