// A headless application for the shortcut tests, with fake managed objects
// that write every call, and every event the window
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
#include "audio/live/live_audio.hpp"
#include "kit/app/idle_audio.hpp"
#include "kit/app/idle_transcription.hpp"
#include "kit/desktop/running_app.hpp"
#include "lib/tests/app_kit.hpp"
#include "lib/base/events/typed_events.hpp"
#include "lib/events/app_events.hpp"
#include "platform/clock/clock.hpp"
#include "platform/input/fake/fake_host.hpp"
#include "settings/store.hpp"
#include "shortcuts/activation.hpp"
#include "shortcuts/dictation.hpp"
#include "shortcuts/recording.hpp"
#include "shortcuts/state.hpp"
#include "updater/updates.hpp"

namespace vocarin::shortcuts::testing {

using namespace std::chrono_literals;

// Polls about once a millisecond on the calling thread. The condition is tested before the time,
// so it is tried at least once even with a zero limit; a condition that blocks is not cut short by
// the limit.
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
  // Atomic, because the test moves the time while service threads may be reading it.
  void advance(platform::clock::Duration d) { ns_.fetch_add(d.count()); }

 private:
  // Starts at 1000 seconds, not at zero, so the first reading differs from a zero instant.
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

using vocarin::testing::TempFolder;

// One ordered log. Each entry first takes in the events delivered so far, so
// events and calls appear in the order they happened. Never written from the
// application's main thread.
class Log {
 public:
  // Takes no lock, so it must run before other threads start to log. Until then entries are stored
  // without events; the window's earlier events come in with the first entry or reading
  // afterwards, as the count of seen events starts at zero.
  void attach(desktop::headless::HeadlessBackend* backend, std::shared_ptr<desktop::headless::HeadlessWindow> window) {
    backend_ = backend;
    window_ = std::move(window);
  }
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    // Taking the events in first is what gives the order: an event sent before a call is stored
    // ahead of that call's entry, even if nobody read the log in between.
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
    // The events so far are taken in before the entries are dropped. Otherwise those from before
    // the clearing would turn up in the next reading.
    take_events();
    entries_.clear();
  }
  std::size_t count(const std::string& entry) {
    std::size_t n = 0;
    // Works on a copy from entries(), which locks the mutex itself, so neither this method nor
    // with_prefix may be called with the mutex held.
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
  // The caller holds the mutex. Each event becomes its name, a space and its payload.
  void take_events() {
    if (!backend_ || !window_) return;
    // Drained before the list is read, so that events still on their way are included.
    backend_->drain();
    const auto events = window_->events();
    for (; seen_ < events.size(); ++seen_) entries_.push_back(events[seen_].name + " " + events[seen_].payload);
  }
  std::mutex mutex_;
  desktop::headless::HeadlessBackend* backend_ = nullptr;
  std::shared_ptr<desktop::headless::HeadlessWindow> window_;
  // How many of the window's events are already in the log. The window returns its whole list each
  // time, so the loop goes on from this index and adds no event twice.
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
  // Reached only by a value outside the four cues.
  return "?";
}

// ------------------------------------------------------------------ fakes

// A gate a step can wait at until the test opens it.
class Latch {
 public:
  // The gate stays open once opened, so a later wait() returns at once. All waiters are woken
  // because the held step and the test share one condition variable while waiting for different
  // flags.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // Announced before blocking, so the test can tell that the step has reached the gate. The flag
    // is never lowered, so it means that someone has arrived, not that someone is still waiting.
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiter() {
    std::unique_lock lock(mutex_);
    // Gives up after 10 seconds and returns false, so a step that never arrives fails the test
    // instead of hanging it.
    return changed_.wait_for(lock, 10s, [&] { return waiting_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false, waiting_ = false;
};

// What the fakes answer; the test changes it before the calls.
struct Script {
  // An empty value means the start succeeds; an error text makes it fail.
  std::expected<void, std::string> start = {};
  // By default 16000 samples of 0.1 with one pause marker at sample 8000, halfway through.
  audio::StoppedRecording stopped{RecordingResult::captured, std::vector<float>(16000, 0.1f), {{8000, 0.5f}}, {}, 1.0f};
  // The selected model streams: recordings feed a live-text worker.
  bool streams = false;
  // While this is empty, finishing a live stream returns an error, so a test of a successful live
  // text has to fill it.
  std::optional<transcription::RecordingTranscript> live_transcript;
  transcription::RecognitionOutcome outcome = transcription::RecordingTranscript{"привет мир", {}, "ru", {}, 1.0f, false};
  std::shared_ptr<Latch> hold_recognition;  // the recognition waits here when set
  bool insert_throws = false;
  // Called by the recognition instead of the above when set (race tests).
  std::function<transcription::RecognitionOutcome()> recognise;
  // The three hooks run on the thread that made the call, after its log entry. The first two
  // replace the fixed answers above; the last only runs code, as a discarded recording always
  // returns empty audio.
  std::function<std::expected<void, std::string>()> start_hook;
  std::function<audio::StoppedRecording()> stop_hook;
  std::function<void()> discard_hook;
};

class FakeAudio final : public testkit::IdleAudio {
 public:
  FakeAudio(Log& log, Script& script) : log_(log), script_(script) {}
  std::expected<void, std::string> start_recording(const settings::Settings&, audio::LiveSender live) override {
    // The suffix shows whether the caller passed a live feed: "start_recording live" with one,
    // "start_recording" without.
    log_.add(std::string("start_recording") + (live ? " live" : ""));
    // Called without the mutex, so a hook may block or end the recording from another thread
    // without a deadlock.
    auto started = script_.start_hook ? script_.start_hook() : script_.start;
    // As the recorder's sink does, the feed is kept until the recording
    // ends, which closes the live-audio channel.
    if (started) {
      std::lock_guard lock(mutex_);
      // Only a successful start keeps the feed. After a failed one the parameter still owns it, so
      // it is given up when the call ends.
      live_ = std::move(live);
    }
    return started;
  }
  audio::StoppedRecording stop_and_classify(bool) override {
    log_.add("stop_and_classify");
    // The feed is closed before the hook runs, so a hook that blocks does not keep the live-text
    // worker waiting for more audio.
    end_feed();
    if (script_.stop_hook) return script_.stop_hook();
    return script_.stopped;
  }
  std::expected<audio::CapturedAudio, std::string> stop_recording(bool) override {
    log_.add("stop_recording");
    end_feed();
    if (script_.discard_hook) script_.discard_hook();
    return audio::CapturedAudio{};
  }
  void play_cue(const settings::Settings&, audio::FeedbackCue cue) override {
    log_.add(std::string("cue ") + cue_name(cue));
  }

 private:
  void end_feed() {
    std::lock_guard lock(mutex_);
    live_.reset();
  }
  Log& log_;
  Script& script_;
  std::mutex mutex_;
  audio::LiveSender live_;
};

class FakeEngine final : public testkit::IdleTranscription {
 public:
  FakeEngine(Log& log, Script& script) : log_(log), script_(script) {}
  // Zero means there is no worker process, and kill_worker() then logs nothing.
  std::atomic<std::uint32_t> pid{0};
  std::atomic<int> begun{0}, ended{0};

  std::uint32_t worker_pid() const override { return pid.load(); }
  // Busy while the uses begun and ended differ, so each begin needs its end. The application's
  // destructor waits on the same two counters.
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
  void kill_worker() override {
    if (const auto p = pid.load(); p != 0) log_.add("kill " + std::to_string(p));
  }
  void spawn_model_preload_thread() override { log_.add("preload"); }
  transcription::RecognitionOutcome transcribe_recording(std::vector<float> samples, std::vector<audio::PauseMarker>,
                                                         std::optional<std::string> title) override {
    log_.add("transcribe " + std::to_string(samples.size()) + " " + title.value_or("<none>"));
    // The entry is already logged at this point, so a test can see that the recognition has begun
    // while it is held. The wait comes before the hook and the fixed outcome and so applies to
    // both.
    if (script_.hold_recognition) script_.hold_recognition->wait();
    if (script_.recognise) return script_.recognise();
    return script_.outcome;
  }
  bool selected_model_streams() override { return script_.streams; }
  std::expected<void, std::string> live_stream_begin(std::optional<std::string> title) override {
    log_.add("stream_begin " + title.value_or("<none>"));
    return {};
  }
  std::expected<transcription::RecordingTranscript, std::string> live_stream_finish(float) override {
    log_.add("finish_live");
    if (script_.live_transcript) return *script_.live_transcript;
    return std::unexpected(std::string("Модель не загружена"));
  }
  void live_stream_abort() override { log_.add("stream_abort"); }

 private:
  Log& log_;
  Script& script_;
};

class FakePaste final : public PasteState {
 public:
  FakePaste(Log& log, Script& script) : log_(log), script_(script) {}
  std::optional<std::string> title = "Document - Editor";
  bool has_last_insertion() const override { return false; }
  void capture_paste_target() override { log_.add("capture_target"); }
  std::optional<std::string> paste_target_title() const override { return title; }
  std::expected<void, std::string> insert_transcript(std::string_view text, const settings::Settings&,
                                                     const std::function<bool()>& is_current) override {
    // Asks the caller's check once, at the time of the insertion, so the entry shows whether the
    // dictation still counted: "insert привет мир current" or the same text with "stale".
    log_.add("insert " + std::string(text) + (is_current() ? " current" : " stale"));
    // Thrown after the entry is written, so the attempt shows in the log although it failed.
    if (script_.insert_throws) throw std::runtime_error("paste target vanished");
    return {};
  }

 private:
  Log& log_;
  Script& script_;
};

class FakeMute final : public MuteState {
 public:
  explicit FakeMute(Log& log) : log_(log) {}
  void mute_for_recording() override { log_.add("mute on"); }
  void unmute_after_recording() override { log_.add("unmute"); }

 private:
  Log& log_;
};

class FakeOverlay final : public Overlay {
 public:
  explicit FakeOverlay(Log& log) : log_(log) {}
  void overlay_set_phase(const desktop::AppHandle&, OverlayPhase phase, std::string, std::string,
                         std::optional<std::string>, bool) override {
    // Only the recognising phase is named; the others share one entry, so a test cannot tell them
    // apart by the log.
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

// Which managed objects the application gets.
struct Managed {
  // A false flag leaves the object unregistered, which lets a test run the dictation code in an
  // application that lacks it.
  bool audio = true, engine = true, paste = true, mute = true, overlay = true;
  // The shortcut record with F9 registered; without it the test builds its
  // own (through the shortcut service).
  bool record = true;
};

class ShortcutApp {
 public:
  explicit ShortcutApp(Managed managed = {}, std::function<void(settings::Settings&)> change = {}) {
    // The dictation state is shared by the whole process, so what an earlier test left there must
    // be cleared first.
    reset_dictation_for_tests();
    store = std::make_shared<settings::SettingsStore>(settings::SettingsStore::load(folder.path() / "settings.json"));
    if (change) {
      // The change is saved before the application is built, so its setup already sees the changed
      // settings.
      settings::Settings s = store->current();
      change(s);
      EXPECT_TRUE(store->save(s).has_value());
    }
    // The engine and the paste state exist even when they are not registered: tests reach them
    // through the members, and the destructor reads the engine's counters.
    engine = std::make_shared<FakeEngine>(log, script);
    paste = std::make_shared<FakePaste>(log, script);
    testkit::RunningApp::Options options;
    options.setup = [this, managed](const desktop::AppHandle& app) -> std::expected<void, std::string> {
      events::EventRegistrations registrations;
      (void)events::register_app_events(registrations);
      wire::TypeRegistry types;
      // The event registry is mounted before any of the objects is registered.
      events::mount_event_registry(app, registrations.collect(types));
      app.register_state(store);
      // Registered under the interface's type, not the fake's, as are the fakes below, so that
      // code asking for the interface finds them.
      app.register_state<PolicyState>(policy);
      app.register_state(updates);
      app.register_state<LiveSlot>(std::make_shared<audio::LiveSlotImpl>());
      if (managed.audio) app.register_state<AudioManager>(std::make_shared<FakeAudio>(log, script));
      if (managed.engine) app.register_state<TranscriptionService>(engine);
      if (managed.paste) app.register_state<PasteState>(paste);
      if (managed.mute) app.register_state<MuteState>(std::make_shared<FakeMute>(log));
      if (managed.overlay) app.register_state<Overlay>(std::make_shared<FakeOverlay>(log));
      return {};
    };
    running = std::make_unique<testkit::RunningApp>(std::move(options));
    window = running->open_window("main");
    log.attach(&running->backend(), window);
    // The record stays null here, and the helpers below that use it must not be called until the
    // test has supplied one.
    if (!managed.record) return;

    auto manager = tolvo_keys::spawn_listener(platform::input::fake::factory(input));
    EXPECT_TRUE(manager.has_value());
    std::optional<tolvo_keys::HotkeyManager> listener;
    if (manager) listener.emplace(std::move(*manager));
    // Escape is only remembered as the cancel hotkey here; the listener does not get it yet.
    record = std::make_shared<ShortcutRecord>(std::move(listener), *tolvo_keys::parse_hotkey("Escape"), clock);
    // The state mutex is taken before the listener's. Code that needs both must keep this order,
    // or two threads could each hold one and wait for the other.
    std::lock_guard lock(record->state_mutex);
    std::lock_guard listener_lock(record->listener_mutex);
    if (record->listener) {
      const auto f9 = *tolvo_keys::parse_hotkey("F9");
      // Registered directly, without the shortcut service. Only the transcribe slot is filled;
      // undo and repeat stay empty.
      record->state.transcribe = RegisteredBinding{f9, *tolvo_keys::register_hotkey(*record->listener, f9)};
    }
  }

  ~ShortcutApp() {
    // No dictation thread may outlive the objects it logs into, nor drop
    // the last reference to the record (and its listener) after the test.
    EXPECT_TRUE(eventually([] { return !dictation_busy().load() && dictation_threads().load() == 0; }));
    // Nor a live-stream close, which ends its use on a thread of its own.
    (void)eventually([&] { return engine->ended.load() >= engine->begun.load(); }, 2s);
    record.reset();
  }

  const desktop::AppHandle& app() const { return running->app(); }

  tolvo_keys::HotkeyId transcribe_id() {
    std::lock_guard lock(record->state_mutex);
    // Needs a filled transcribe slot, as the optional is dereferenced unchecked.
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
      // The id is copied out and the lock given back before the key command is run, because that
      // call gets the whole record and works on the same state.
      std::lock_guard lock(record->state_mutex);
      if (record->state.cancel.registered) id = record->state.cancel.id;
    }
    ASSERT_TRUE(id) << "the cancel key is not armed";
    // The threshold of 300 and the activation mode are passed in directly, so changing them in the
    // settings has no effect on this helper or on key().
    auto command = transcribe_key_command(*record, *id, tolvo_keys::HotkeyState::Pressed, 300,
                                          settings::ShortcutActivation::hold_or_toggle);
    // The press must come out as a cancel. If it does not, the assertion leaves this method before
    // any command is run.
    ASSERT_EQ(command, RecordingCommand::cancel);
    handle_recording_command(*record, app(), *command);
  }
  // A transcribe key event as the event loop runs it.
  std::optional<RecordingCommand> key(tolvo_keys::HotkeyState state) {
    // Returns the command even though it has been run already, or nullopt when the event caused
    // none, such as a release that only latches the recording.
    auto command =
        transcribe_key_command(*record, transcribe_id(), state, 300, settings::ShortcutActivation::hold_or_toggle);
    if (command) handle_recording_command(*record, app(), *command);
    return command;
  }
  void tray() { toggle_recording_from_tray(*record, app()); }
  bool wait_idle() {
    // Looks at the busy flag only. Threads may still be finishing after it returns; the destructor
    // waits for their count as well.
    return eventually([] { return !dictation_busy().load(); });
  }

  // The order of the members matters, as they are destroyed in reverse: the folder outlives the
  // store, the log and script outlive the fakes that refer to them, and the record goes before the
  // clock and the input.
  TempFolder folder;
  std::shared_ptr<settings::SettingsStore> store;
  Log log;
  Script script;
  std::shared_ptr<FakeEngine> engine;
  std::shared_ptr<FakePaste> paste;
  std::shared_ptr<vocarin::testing::FakePolicy> policy = std::make_shared<vocarin::testing::FakePolicy>();
  std::shared_ptr<Updates> updates = std::make_shared<Updates>("0.2.0");
  std::unique_ptr<testkit::RunningApp> running;
  std::shared_ptr<desktop::headless::HeadlessWindow> window;
  std::shared_ptr<platform::input::fake::FakeInput> input = std::make_shared<platform::input::fake::FakeInput>();
  ManualClock clock;
  std::shared_ptr<ShortcutRecord> record;
};

inline std::size_t diagnostics_with(const std::string& message) {
  std::size_t n = 0;
  // The error list does not belong to one application, so entries from earlier tests in the same
  // process can be counted too. Compare with a count taken beforehand.
  for (const auto& e : diagnostics::error_list().snapshot(platform::clock::now()))
    if (e.source == "запись" && e.message == message) ++n;
  return n;
}

}  // namespace vocarin::shortcuts::testing
