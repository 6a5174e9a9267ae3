// The application's one handle on speech recognition: at most one running
// recognition worker with one model loaded in it, when it is loaded,
// reloaded on another device or unloaded, the engine status the settings
// window shows, and the note of a compute device whose GPU failed so that
// later loads go straight to the processor.
//
// Locks: the engine lock guards only the loaded worker and is held for each
// load and each request; the status, the GPU note and the copy of the loaded
// model's facts have locks of their own, always taken after the engine lock
// and never held while taking it. The count of uses, the abort flag, the
// last-use time and the worker's pid are atomics, so cancel, the unload
// guard and the status readers never wait behind a recognition.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/protocol/messages.hpp"
#include "engine/supervisor/supervisor.hpp"
#include "models/manager/model_manager_iface.hpp"
#include "platform/clock/clock.hpp"
#include "settings/settings.hpp"
#include "transcription/recording_transcript.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::transcription {

// One running worker with its model.
struct LoadedEngine {
  supervisor::EngineWorker worker;
  protocol::LoadedInfo info;
  std::string model_id;
  // The compute_device setting at load time, also when the load fell back
  // to the processor.
  std::string device;
  // Which worker this is (never 0), for the cancel's mark.
  std::uint64_t sequence = 0;
};

// The idle limit of an unload policy: none for immediately and never.
std::optional<std::chrono::seconds> idle_limit(settings::ModelUnloadTimeout timeout);

inline constexpr std::string_view kModelNotDownloaded = "Модель не скачана";
inline constexpr std::string_view kModelNotSelected = "Модель не выбрана";
inline constexpr std::string_view kUnloadRefused = "Идёт распознавание: выгрузка невозможна";
inline constexpr std::string_view kLoadFailedPrefix = "Не удалось загрузить модель: ";
inline constexpr std::string_view kGpuFailedPrefix = "Видеокарта недоступна, распознавание на процессоре: ";
inline constexpr std::string_view kModelNotLoaded = "Модель не загружена";

class TranscriptionServiceImpl final : public TranscriptionService,
                                       public std::enable_shared_from_this<TranscriptionServiceImpl> {
 public:
  using SettingsReader = std::function<settings::Settings()>;
  using StatusSink = std::function<void(const EngineStatus&)>;
  using EngineGuard = std::unique_lock<std::mutex>;

  // The product's service: real limits, the boot clock, real sleeps. The
  // model manager may be null (no catalog): every id then resolves to
  // nothing. `on_status` must not block.
  TranscriptionServiceImpl(std::filesystem::path worker_exe, std::shared_ptr<ModelManager> models,
                           SettingsReader settings, StatusSink on_status);
  TranscriptionServiceImpl(std::filesystem::path worker_exe, std::shared_ptr<ModelManager> models,
                           SettingsReader settings, StatusSink on_status, supervisor::WorkerLimits limits,
                           const platform::clock::Clock& clock, platform::clock::Sleeper& sleeper);
  ~TranscriptionServiceImpl() override;

  // ---- the interface
  EngineStatus engine_status() const override;
  std::optional<LoadedModelInfo> loaded_model_capabilities() const override;
  bool gpu_blocked_for_setting() const override;
  std::uint32_t worker_pid() const override { return worker_pid_.load(); }
  bool busy() const override { return running_.load() != 0; }
  void spawn_engine_setup_thread() override;
  void spawn_unload_guard_thread() override;
  void reload_on_model_change() override;
  void unload_engine(const desktop::AppHandle& app,
                     std::function<void(std::expected<void, std::string>)> done) override;
  std::expected<void, std::string> unload_engine_checked() override;
  void begin_engine_use() override;
  void end_engine_use() override;
  void set_abort() override;
  void kill_worker() override;
  void spawn_model_preload_thread() override;
  // Defined in recognize.cpp.
  RecognitionOutcome transcribe_recording(std::vector<float> samples, std::vector<audio::PauseMarker> pauses,
                                          std::optional<std::string> window_title) override;
  bool selected_model_streams() override;
  std::expected<void, std::string> preload_selected_model() override;
  std::expected<void, std::string> live_stream_begin(std::optional<std::string> window_title) override;
  std::expected<LiveText, std::string> live_stream_feed(std::vector<float> samples) override;
  std::expected<RecordingTranscript, std::string> live_stream_finish(float audio_seconds) override;
  void live_stream_abort() override;

  // ---- the engine lock and what runs under it
  EngineGuard lock_engine() { return EngineGuard(engine_mutex_); }
  // The guarded value; the caller holds `guard`.
  std::optional<LoadedEngine>& engine(EngineGuard& guard);
  // Makes the model the loaded one (steps of a load: reuse, replace,
  // resolve, start, load, processor retry).
  std::expected<void, std::string> ensure_model_loaded(EngineGuard& guard, std::optional<LoadedEngine>& engine,
                                                       const std::string& model_id);
  // Shuts the worker down (if any) and reports unloaded.
  void unload_engine_now(EngineGuard& guard, std::optional<LoadedEngine>& engine);
  // Drops the worker without a graceful end (it failed); keeps the copy of
  // the loaded facts in step.
  void drop_engine(EngineGuard& guard, std::optional<LoadedEngine>& engine);

  void set_engine_status(EngineState state, std::optional<std::string> model_id, std::optional<std::string> error);
  void note_gpu_failure(const std::string& device_setting, const std::string& error_text);
  std::expected<void, std::string> preload_model(const std::string& model_id);
  void apply_unload_policy(settings::ModelUnloadTimeout timeout);

  // One pass of the unload guard, after its sleep.
  void unload_guard_pass();
  void engine_setup_thread();
  void model_preload_thread();

  // ---- counters (atomics, no lock)
  std::uint64_t running() const { return running_.load(); }
  std::uint64_t last_use_ms() const { return last_use_ms_.load(); }
  bool abort_requested() const { return abort_.load(); }
  // Milliseconds since the service was created (0 for an earlier clock).
  std::uint64_t now_ms() const;

  settings::Settings read_settings() const { return settings_(); }
  const platform::clock::Clock& clock() const { return clock_; }

  // An engine use held for a scope (the recognition's own, and each of its
  // chunks'): counted when made, removed when it goes, on every path out.
  // Once `unload_at_end` is set, the unload policy is applied before the
  // use goes.
  class UseGuard {
   public:
    explicit UseGuard(TranscriptionServiceImpl& service) : service_(service) { service_.running_.fetch_add(1); }
    ~UseGuard() {
      if (unload_at_end_) service_.apply_unload_policy(*unload_at_end_);
      service_.remove_use();
    }
    UseGuard(const UseGuard&) = delete;
    UseGuard& operator=(const UseGuard&) = delete;
    void unload_at_end(settings::ModelUnloadTimeout timeout) { unload_at_end_ = timeout; }

   private:
    TranscriptionServiceImpl& service_;
    std::optional<settings::ModelUnloadTimeout> unload_at_end_;
  };

  void clear_abort() { abort_.store(false); }
  void stamp_last_use() { last_use_ms_.store(now_ms()); }

 private:
  void remove_use();
  void store_loaded_copy(const std::optional<LoadedEngine>& engine);
  // The text of a failed stream request; a worker that died or timed out
  // is dropped with it.
  std::string stream_failure(EngineGuard& guard, const supervisor::WorkerError& error);
  void forget_worker();
  void shut_down(LoadedEngine engine);
  bool reusable(const LoadedEngine& engine) const;

  const std::filesystem::path worker_exe_;
  const std::shared_ptr<ModelManager> models_;
  const SettingsReader settings_;
  const StatusSink on_status_;
  const supervisor::WorkerLimits limits_;
  const platform::clock::Clock& clock_;
  platform::clock::Sleeper& sleeper_;
  const platform::clock::Instant created_at_;

  std::mutex engine_mutex_;
  std::optional<LoadedEngine> engine_;
  // Whether the open stream's options asked for English (engine lock).
  bool stream_translated_ = false;

  mutable std::mutex gpu_mutex_;
  std::optional<std::string> gpu_failure_;

  mutable std::mutex status_mutex_;
  EngineStatus status_;

  mutable std::mutex loaded_copy_mutex_;
  std::optional<protocol::LoadedInfo> loaded_copy_;

  std::atomic<std::uint64_t> running_{0};
  std::atomic<std::uint64_t> last_use_ms_{0};
  std::atomic<std::uint32_t> worker_pid_{0};
  std::atomic<bool> abort_{false};
  // The sequence of the current worker (0: none) and of the worker a
  // cancel marked as doomed (0: none).
  std::atomic<std::uint64_t> worker_sequence_{0};
  std::atomic<std::uint64_t> doomed_sequence_{0};
  std::uint64_t next_sequence_ = 0;  // under the engine lock
};

// Background work of the service: a detached, unnamed thread; nothing
// thrown leaves it; one that cannot start stops the program.
void spawn_detached(std::move_only_function<void()> body);

// Built from the program's own executable, the settings reader and an
// "engine-status" emitter; the executable path's error fails setup.
std::expected<std::shared_ptr<TranscriptionService>, std::string> create_transcription_service(
    const desktop::AppHandle& app, std::shared_ptr<ModelManager> models,
    std::function<settings::Settings()> settings_reader);

// The registered service with its recognition operations; null when none is
// managed (or a stand-in without them is).
std::shared_ptr<TranscriptionServiceImpl> transcription_service_of(const desktop::AppHandle& app);


}  // namespace vocarin::transcription
