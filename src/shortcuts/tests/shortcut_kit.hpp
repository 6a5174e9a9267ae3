// A headless application for the shortcut tests, with fake managed objects
// and recording steps that write every call, and every event the window
// "main" received before it, into one ordered log; and a shortcut record over
// a hotkey manager on the fake hook host, with F9 as the transcribe binding.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/headless/headless_backend.hpp"
#include "diagnostics/diagnostics.hpp"
#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/tests/app_kit.hpp"
#include "lib/events/typed_events.hpp"
#include "platform/clock/clock.hpp"
#include "platform/input/fake/fake_host.hpp"
#include "settings/store.hpp"
#include "shortcuts/activation.hpp"
#include "shortcuts/dictation.hpp"
#include "shortcuts/recording.hpp"
#include "shortcuts/state.hpp"

namespace vocarin::shortcuts::testing {

using namespace std::chrono_literals;

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A clock that moves only when the test moves it, so thresholds are exact.
class ManualClock final : public platform::clock::Clock {
 public:
  platform::clock::Instant now() const override { return platform::clock::Instant::from_nanos(ns_.load()); }
  void advance(platform::clock::Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

using vocarin::testing::TempFolder;

// One ordered log. Each entry first takes in the events delivered so far, so
// events and calls appear in the order they happened. Never written from the
// application's main thread.
class Log {
 public:
  void attach(desktop::headless::HeadlessBackend* backend, std::shared_ptr<desktop::headless::HeadlessWindow> window) {
    backend_ = backend;
    window_ = std::move(window);
  }
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    take_events();
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() {
    std::lock_guard lock(mutex_);
    take_events();
    return entries_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    take_events();
    entries_.clear();
  }
  std::size_t count(const std::string& entry) {
    std::size_t n = 0;
    for (const auto& e : entries())
      if (e == entry) ++n;
    return n;
  }
  // The entries that start with the prefix.
  std::vector<std::string> with_prefix(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.starts_with(prefix)) out.push_back(e);
    return out;
  }

 private:
  void take_events() {
    if (!backend_ || !window_) return;
    backend_->drain();
    const auto events = window_->events();
    for (; seen_ < events.size(); ++seen_) entries_.push_back(events[seen_].name + " " + events[seen_].payload);
  }
  std::mutex mutex_;
  desktop::headless::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<desktop::headless::HeadlessWindow> window_;
  std::size_t seen_ = 0;
  std::vector<std::string> entries_;
};

inline const char* cue_name(audio::FeedbackCue cue) {
  switch (cue) {
    case audio::FeedbackCue::Start: return "Start";
    case audio::FeedbackCue::Stop: return "Stop";
    case audio::FeedbackCue::Cancel: return "Cancel";
    case audio::FeedbackCue::Error: return "Error";
  }
  return "?";
}

// ------------------------------------------------------------------ fakes

class FakeAudio final : public AudioManager {
 public:
  float level() const override { return 0; }
  void close_idle_recorder() override {}
  void list_microphones(const desktop::AppHandle&, Completion<std::vector<MicrophoneInfo>>) override {}
  void test_microphone(const desktop::AppHandle&, Completion<MicrophoneTest>) override {}
  void list_output_devices(const desktop::AppHandle&, Completion<std::vector<OutputDevice>>) override {}
  std::expected<void, std::string> preview_feedback_sound(const desktop::AppHandle&) override { return {}; }
};

class FakeEngine final : public testkit::IdleTranscription {
 public:
  explicit FakeEngine(Log& log) : log_(log) {}
  std::atomic<std::uint32_t> pid{0};
  std::atomic<int> begun{0}, ended{0};

  std::uint32_t worker_pid() const override { return pid.load(); }
  bool busy() const override { return begun.load() != ended.load(); }
  void begin_engine_use() override {
    begun.fetch_add(1);
    log_.add("begin_use");
  }
  void end_engine_use() override {
    ended.fetch_add(1);
    log_.add("end_use");
  }
  void set_abort() override { log_.add("abort"); }
  void spawn_model_preload_thread() override { log_.add("preload"); }

 private:
  Log& log_;
};

class FakePaste final : public PasteState {
 public:
  explicit FakePaste(Log& log) : log_(log) {}
  std::optional<std::string> title = "Document - Editor";
  bool has_last_insertion() const override { return false; }
  void capture_paste_target() override { log_.add("capture_target"); }
  std::optional<std::string> paste_target_title() const override { return title; }

 private:
  Log& log_;
};

class FakeMute final : public MuteState {
 public:
  explicit FakeMute(Log& log) : log_(log) {}
  void unmute_after_recording() override { log_.add("unmute"); }

 private:
  Log& log_;
};

class FakeOverlay final : public Overlay {
 public:
  explicit FakeOverlay(Log& log) : log_(log) {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase phase, std::string, std::string,
                         std::optional<std::string>, bool) override {
    log_.add(phase == OverlayPhase::recognising ? "overlay recognising" : "overlay phase");
  }
  void overlay_settle(const desktop::AppHandle&) override { log_.add("overlay settle"); }
  void overlay_show_message(const desktop::AppHandle&, std::string text) override {
    log_.add("overlay message " + text);
  }
  void overlay_show_recording(const desktop::AppHandle&) override { log_.add("overlay recording"); }

 private:
  Log& log_;
};

// A gate a step can wait at until the test opens it.
class Latch {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiter() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, waiting_ = false;
};

// What the recording steps answer; the test changes it before the calls.
struct Script {
  std::atomic<bool> update_required{false};
  std::atomic<bool> gate_open{true};
  std::expected<void, std::string> start = {};
  audio::StoppedRecording stopped{RecordingResult::captured, std::vector<float>(16000, 0.1f), {{8000, 0.5f}}, {}, 1.0f};
  bool live_feed = false;
  bool live_handle = false;
  std::optional<transcription::RecordingTranscript> live_transcript;
  transcription::RecognitionOutcome outcome = transcription::RecordingTranscript{"привет мир", {}, "ru", {}, 1.0f, false};
  std::shared_ptr<Latch> hold_recognition;  // the recognition waits here when set
  bool deliver_throws = false;
  // Called by the recognition instead of the above when set (race tests).
  std::function<transcription::RecognitionOutcome()> recognise;
  std::function<std::expected<void, std::string>()> start_hook;
  std::function<audio::StoppedRecording()> stop_hook;
  std::function<void()> discard_hook;
};

inline std::string outcome_text(const transcription::RecognitionOutcome& o) {
  if (o) return "text " + o->text;
  return o.error() ? "error " + *o.error() : std::string("cancelled");
}

inline RecordingSteps recording_steps(Log& log, Script& script) {
  RecordingSteps s;
  s.start_recording = [&](AudioManager&, const settings::Settings&,
                          audio::LiveSender live) -> std::expected<void, std::string> {
    log.add(std::string("start_recording") + (live ? " live" : ""));
    if (script.start_hook) return script.start_hook();
    return script.start;
  };
  s.stop_and_classify = [&](AudioManager&, bool) {
    log.add("stop_and_classify");
    if (script.stop_hook) return script.stop_hook();
    return script.stopped;
  };
  s.stop_recording = [&](AudioManager&, bool) {
    log.add("stop_recording");
    if (script.discard_hook) script.discard_hook();
  };
  s.set_recording_mute = [&](const desktop::AppHandle&, bool on) { log.add(on ? "mute on" : "mute off"); };
  s.play_cue_if_enabled = [&](const settings::Settings&, audio::FeedbackCue cue) {
    log.add(std::string("cue ") + cue_name(cue));
  };
  s.start_live_worker = [&](const desktop::AppHandle&, std::optional<std::string> title) {
    log.add("start_live_worker " + title.value_or("<none>"));
    if (!script.live_feed) return audio::LiveSender{};
    auto [tx, rx] = platform::channel::unbounded<audio::LiveBlock>();
    return std::move(tx);
  };
  s.live_slot_take = [&](const desktop::AppHandle&) -> std::optional<audio::LiveWorkerHandle> {
    log.add("live_slot_take");
    if (!script.live_handle) return std::nullopt;
    std::promise<bool> done;
    done.set_value(true);
    return audio::LiveWorkerHandle(std::thread([] {}), done.get_future());
  };
  s.policy_requires_update = [&](const desktop::AppHandle&) { return script.update_required.load(); };
  s.recording_start_gate = [&](const desktop::AppHandle&, TranscriptionService& service) {
    if (!script.gate_open.load()) return false;
    service.begin_engine_use();
    return true;
  };
  s.transcribe_recording = [&](TranscriptionService&, std::vector<float> samples, std::vector<audio::PauseMarker>,
                               std::optional<std::string> title) -> transcription::RecognitionOutcome {
    log.add("transcribe " + std::to_string(samples.size()) + " " + title.value_or("<none>"));
    if (script.hold_recognition) script.hold_recognition->wait();
    if (script.recognise) return script.recognise();
    return script.outcome;
  };
  s.spawn_live_stream_close = [&](const desktop::AppHandle& app) {
    log.add("live_close");
    // As the real close thread does: the engine use of a recording without
    // recognition ends here.
    if (auto service = app.find_state<TranscriptionService>()) service->end_engine_use();
  };
  s.finish_live_transcript = [&](TranscriptionService&, audio::LiveWorkerHandle handle,
                                 float) -> std::optional<transcription::RecordingTranscript> {
    (void)handle.join();
    log.add("finish_live");
    return script.live_transcript;
  };
  s.deliver_transcript = [&](const desktop::AppHandle&, const settings::Settings&,
                             transcription::RecognitionOutcome outcome, platform::clock::Instant,
                             std::function<bool()> is_current) {
    log.add("deliver " + outcome_text(outcome) + (is_current() ? " current" : " stale"));
    if (script.deliver_throws) throw std::runtime_error("paste target vanished");
  };
  s.terminate_worker_process = [&](std::uint32_t pid) { log.add("kill " + std::to_string(pid)); };
  return s;
}

// Which managed objects the application gets.
struct Managed {
  bool audio = true, engine = true, paste = true, mute = true, overlay = true;
  // The shortcut record with F9 registered; without it the test builds its
  // own (through the shortcut service).
  bool record = true;
};

class ShortcutApp {
 public:
  explicit ShortcutApp(Managed managed = {}, std::function<void(settings::Settings&)> change = {}) {
    reset_dictation_for_tests();
    store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder.path() / "settings.json"));
    if (change) {
      settings::Settings s = store->current();
      change(s);
      EXPECT_TRUE(store->save(s).has_value());
    }
    engine = std::make_shared<FakeEngine>(log);
    paste = std::make_shared<FakePaste>(log);
    testkit::RunningApp::Options options;
    options.setup = [this, managed](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      events::EventRegistrations registrations;
      (void)events::register_app_events(registrations);
      wire::TypeRegistry types;
      events::mount_event_registry(app, registrations.collect(types));
      app.register_state(store);
      if (managed.audio) app.register_state<AudioManager>(std::make_shared<FakeAudio>());
      if (managed.engine) app.register_state<TranscriptionService>(engine);
      if (managed.paste) app.register_state<PasteState>(paste);
      if (managed.mute) app.register_state<MuteState>(std::make_shared<FakeMute>(log));
      if (managed.overlay) app.register_state<Overlay>(std::make_shared<FakeOverlay>(log));
      return {};
    };
    running = std::make_unique<testkit::RunningApp>(std::move(options));
    window = running->open_window("main");
    log.attach(&running->backend(), window);
    if (!managed.record) return;

    auto manager = tolvo_keys::spawn_listener(platform::input::fake::factory(input));
    EXPECT_TRUE(manager.has_value());
    std::optional<tolvo_keys::HotkeyManager> listener;
    if (manager) listener.emplace(std::move(*manager));
    record = std::make_shared<ShortcutRecord>(std::move(listener), *tolvo_keys::parse_hotkey("Escape"),
                                              recording_steps(log, script), clock);
    std::lock_guard lock(record->state_mutex);
    std::lock_guard listener_lock(record->listener_mutex);
    if (record->listener) {
      const auto f9 = *tolvo_keys::parse_hotkey("F9");
      record->state.transcribe = RegisteredBinding{f9, *tolvo_keys::register_hotkey(*record->listener, f9)};
    }
  }

  ~ShortcutApp() {
    // No dictation thread may outlive the objects it logs into, nor drop
    // the last reference to the record (and its listener) after the test.
    EXPECT_TRUE(eventually([] { return !dictation_busy().load() && dictation_threads().load() == 0; }));
    record.reset();
  }

  const desktop::AppHandle& app() const { return running->app(); }

  tolvo_keys::HotkeyId transcribe_id() {
    std::lock_guard lock(record->state_mutex);
    return record->state.transcribe->id;
  }
  bool cancel_registered() {
    std::lock_guard lock(record->state_mutex);
    return record->state.cancel.registered;
  }
  ActivationState activation() {
    std::lock_guard lock(record->state_mutex);
    return record->state.activation;
  }
  // The cancel key's press as the event loop runs it.
  void press_cancel() {
    std::optional<tolvo_keys::HotkeyId> id;
    {
      std::lock_guard lock(record->state_mutex);
      if (record->state.cancel.registered) id = record->state.cancel.id;
    }
    ASSERT_TRUE(id) << "the cancel key is not armed";
    auto command = transcribe_key_command(*record, *id, tolvo_keys::HotkeyState::Pressed, 300,
                                          settings::ShortcutActivation::hold_or_toggle);
    ASSERT_EQ(command, RecordingCommand::cancel);
    handle_recording_command(*record, app(), *command);
  }
  // A transcribe key event as the event loop runs it.
  std::optional<RecordingCommand> key(tolvo_keys::HotkeyState state) {
    auto command =
        transcribe_key_command(*record, transcribe_id(), state, 300, settings::ShortcutActivation::hold_or_toggle);
    if (command) handle_recording_command(*record, app(), *command);
    return command;
  }
  void tray() { toggle_recording_from_tray(*record, app()); }
  bool wait_idle() {
    return eventually([] { return !dictation_busy().load(); });
  }

  TempFolder folder;
  std::shared_ptr<settings::SettingsStore> store;
  Log log;
  Script script;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakePaste> paste;
  std::unique_ptr<testkit::RunningApp> running;
  std::shared_ptr<desktop::headless::HeadlessWindow> window;
  std::shared_ptr<platform::input::fake::FakeInput> input = std::make_shared<platform::input::fake::FakeInput>();
  ManualClock clock;
  std::shared_ptr<ShortcutRecord> record;
};

inline std::size_t diagnostics_with(const std::string& message) {
  std::size_t n = 0;
  for (const auto& e : diagnostics::error_list().snapshot(platform::clock::now()))
    if (e.source == "запись" && e.message == message) ++n;
  return n;
}

}  // namespace vocarin::shortcuts::testing
