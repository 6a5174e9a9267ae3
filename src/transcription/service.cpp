/*
 * Runs the engine worker, a child process with one loaded model, and decides when it is started,
 * reused, replaced and ended. Loading and unloading need the engine lock, which a recognition may
 * hold for long; the status, a copy of the model's info, the failed GPU, the worker's pid and the
 * use count therefore live beside it under small mutexes or in atomics, so readers and a cancel
 * need not wait. Uses are counted from begin to end, and a model goes when the last use ends,
 * after an idle time or on request. Slow work runs on detached threads.
 */
#include "transcription/service.hpp"

#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "desktop/fatal.hpp"
#include "diagnostics/diagnostics.hpp"
#include "engine/devices/compute_devices.hpp"
#include "transcription/engine_status.hpp"

namespace vocarin::transcription {
namespace {

using namespace std::chrono_literals;
using settings::ModelUnloadTimeout;

// How often the idle time is checked, so an idle model may stay loaded a few seconds past its
// limit.
constexpr auto kGuardPeriod = 5s;

LoadedModelInfo model_info_of(const protocol::LoadedInfo& info) {
  return LoadedModelInfo{info.arch, info.variant, info.backend, info.device, info.device_memory_mb};
}

}  // namespace

// None means no unloading by idle time. That holds for two opposite settings: never keeps the
// model, while immediately is served by apply_unload_policy when a use ends.
std::optional<std::chrono::seconds> idle_limit(ModelUnloadTimeout timeout) {
  switch (timeout) {
    case ModelUnloadTimeout::min5:
      return 300s;
    case ModelUnloadTimeout::min2:
      return 120s;
    case ModelUnloadTimeout::min10:
      return 600s;
    case ModelUnloadTimeout::min15:
      return 900s;
    case ModelUnloadTimeout::hour1:
      return 3600s;
    case ModelUnloadTimeout::immediately:
    case ModelUnloadTimeout::never:
      break;
  }
  return std::nullopt;
}

TranscriptionServiceImpl::TranscriptionServiceImpl(std::filesystem::path worker_exe,
                                                   std::shared_ptr<ModelManager> models, SettingsReader settings,
                                                   StatusSink on_status)
    : TranscriptionServiceImpl(std::move(worker_exe), std::move(models), std::move(settings), std::move(on_status),
                               supervisor::WorkerLimits{}, platform::clock::boot_clock(),
                               platform::clock::real_sleeper()) {}

// Takes the limits, clock and sleeper from the caller. The unload guard thread sleeps through the
// sleeper without holding the service, so the sleeper must outlive that thread and not just the
// service.
TranscriptionServiceImpl::TranscriptionServiceImpl(std::filesystem::path worker_exe,
                                                   std::shared_ptr<ModelManager> models, SettingsReader settings,
                                                   StatusSink on_status, supervisor::WorkerLimits limits,
                                                   const platform::clock::Clock& clock,
                                                   platform::clock::Sleeper& sleeper)
    : worker_exe_(std::move(worker_exe)),
      models_(std::move(models)),
      settings_(std::move(settings)),
      on_status_(std::move(on_status)),
      limits_(limits),
      clock_(clock),
      sleeper_(sleeper),
      created_at_(clock.now()) {}

TranscriptionServiceImpl::~TranscriptionServiceImpl() {
  // The last holder is gone, so no other thread uses the worker: end it
  // gracefully rather than by the kill of a dropped handle.
  if (engine_) shut_down(std::move(*engine_));
}

// Whatever the body throws is swallowed, since an exception leaving a thread would end the whole
// program. A body that must report a failure has to do so itself. Failing to start the thread at
// all is fatal.
void spawn_detached(std::move_only_function<void()> body) {
  try {
    std::thread([body = std::move(body)]() mutable {
      try {
        body();
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    desktop::fatal("failed to spawn thread");
  }
}

// ---------------------------------------------------------------- readers

EngineStatus TranscriptionServiceImpl::engine_status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

// Answers from the copy kept by store_loaded_copy, so a caller does not wait for the engine lock
// during a load or a recognition.
std::optional<LoadedModelInfo> TranscriptionServiceImpl::loaded_model_capabilities() const {
  std::lock_guard lock(loaded_copy_mutex_);
  if (!loaded_copy_) return std::nullopt;
  return model_info_of(*loaded_copy_);
}

// The failure is tied to the device setting it happened with, so choosing another device lifts the
// block.
bool TranscriptionServiceImpl::gpu_blocked_for_setting() const {
  const std::string device = settings_().compute_device;
  std::lock_guard lock(gpu_mutex_);
  return gpu_failure_ && *gpu_failure_ == device;
}

// Milliseconds since the service was created, the time base against which unload_guard_pass
// compares the last use.
std::uint64_t TranscriptionServiceImpl::now_ms() const {
  const auto since = clock_.now().saturating_since(created_at_);
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Asks the catalog and not the worker, so it can answer before the model is loaded; without a
// model manager the answer is no.
bool TranscriptionServiceImpl::selected_model_streams() {
  if (!models_) return false;
  const auto capabilities = models_->catalog_capabilities(settings_().selected_model);
  return capabilities && capabilities->streaming;
}

// ---------------------------------------------------------------- status

void TranscriptionServiceImpl::set_engine_status(EngineState state, std::optional<std::string> model_id,
                                                 std::optional<std::string> error) {
  EngineStatus copy{state, std::move(model_id), std::move(error)};
  {
    std::lock_guard lock(status_mutex_);
    status_ = copy;
  }
  // Called after the status mutex is released, so a listener may read engine_status() without
  // blocking itself.
  if (on_status_) on_status_(copy);
}

void TranscriptionServiceImpl::note_gpu_failure(const std::string& device_setting, const std::string& error_text) {
  forget_worker();
  {
    std::lock_guard lock(gpu_mutex_);
    // Holds one device, the latest to fail; the next load with this setting then goes straight to
    // the processor.
    gpu_failure_ = device_setting;
  }
  diagnostics::record_diagnostic_error("видеокарта", std::string(kGpuFailedPrefix) + error_text);
}

// ---------------------------------------------------------------- the worker

std::optional<LoadedEngine>& TranscriptionServiceImpl::engine(EngineGuard&) { return engine_; }

// Has to follow each change of the engine, or loaded_model_capabilities would go on describing a
// model that is gone.
void TranscriptionServiceImpl::store_loaded_copy(const std::optional<LoadedEngine>& engine) {
  std::lock_guard lock(loaded_copy_mutex_);
  if (engine) {
    loaded_copy_ = engine->info;
  } else {
    loaded_copy_.reset();
  }
}

// Zero stands for no worker, and kill_worker does nothing then. Clear these before a worker is
// reaped: the system may give its pid to another process, which a late cancel would then hit.
void TranscriptionServiceImpl::forget_worker() {
  worker_pid_.store(0);
  worker_sequence_.store(0);
}

void TranscriptionServiceImpl::shut_down(LoadedEngine engine) { (void)supervisor::shutdown_worker(std::move(engine.worker)); }

// The sequence check covers the gap in which a cancelled worker still runs although its kill is on
// the way; alive() alone would accept it.
bool TranscriptionServiceImpl::reusable(const LoadedEngine& engine) const {
  return engine.sequence != doomed_sequence_.load() && engine.worker.alive();
}

void TranscriptionServiceImpl::drop_engine(EngineGuard&, std::optional<LoadedEngine>& engine) {
  forget_worker();
  engine.reset();  // a failed worker is killed and reaped with its handle
  store_loaded_copy(engine);
}

// Gives a worker with this model for the current device setting, keeping the present one when it
// fits. The caller holds the engine lock throughout. On failure the engine is left empty and the
// error has already gone to the status and the diagnostics.
std::expected<void, std::string> TranscriptionServiceImpl::ensure_model_loaded(EngineGuard&,
                                                                                std::optional<LoadedEngine>& engine,
                                                                                const std::string& model_id) {
  const std::string device = settings_().compute_device;
  if (engine) {
    // A worker a cancel killed (or is about to kill), or one that died by
    // itself, would only fail the next request.
    if (engine->model_id == model_id && engine->device == device && reusable(*engine)) return {};
    // The old worker is taken out of all shared records first and ended before the new one starts,
    // so the two models do not occupy memory together.
    LoadedEngine old = std::move(*engine);
    engine.reset();
    forget_worker();
    store_loaded_copy(engine);
    shut_down(std::move(old));
  }

  std::optional<std::filesystem::path> path;
  if (models_) path = models_->resolve_model_path(model_id);
  if (!path) {
    diagnostics::record_diagnostic_error("модель", kModelNotDownloaded);
    set_engine_status(EngineState::failed, model_id, std::string(kModelNotDownloaded));
    return std::unexpected(std::string(kModelNotDownloaded));
  }

  set_engine_status(EngineState::loading, model_id, std::nullopt);
  // The GPU is tried unless the setting is cpu or this same device has failed before.
  bool gpu = device != "cpu";
  if (gpu) {
    std::lock_guard lock(gpu_mutex_);
    if (gpu_failure_ && *gpu_failure_ == device) gpu = false;
  }
  bool retried = false;
  // At most two passes: a failed GPU load switches to the processor and sets retried, and a
  // failure there leaves through the error return.
  while (true) {
    std::string error_text;
    {
      auto worker = supervisor::spawn_worker(worker_exe_, gpu, limits_);
      if (worker) {
        const std::uint64_t sequence = ++next_sequence_;
        // Published before the load, which can take long, so that a cancel can already mark and
        // kill this worker.
        worker_pid_.store(static_cast<std::uint32_t>(worker->pid()));
        worker_sequence_.store(sequence);
        auto info = supervisor::worker_load_model(*worker, *path, gpu ? std::string_view(device) : "cpu");
        if (info) {
          // The device kept here is the setting, even when the worker fell back to the processor.
          // Were cpu stored instead, the next call would find a mismatch with the setting and load
          // the model again for each request.
          engine = LoadedEngine{std::move(*worker), std::move(*info), model_id, device, sequence};
          store_loaded_copy(engine);
          stamp_last_use();
          set_engine_status(EngineState::loaded, model_id, std::nullopt);
          return {};
        }
        error_text = supervisor::fmt_worker_error(info.error());
        // Leaving this scope drops the worker: killed and reaped at once.
      } else {
        error_text = supervisor::fmt_worker_error(worker.error());
      }
    }
    // After a cancel the failure says nothing about the GPU, as the worker may have been killed,
    // so it is neither recorded nor retried.
    if (gpu && !retried && !abort_.load()) {
      note_gpu_failure(device, error_text);
      gpu = false;
      retried = true;
      continue;
    }
    forget_worker();
    const std::string text = std::string(kLoadFailedPrefix) + error_text;
    diagnostics::record_diagnostic_error("модель", text);
    set_engine_status(EngineState::failed, model_id, text);
    return std::unexpected(text);
  }
}

// Ends the worker if there is one and reports unloaded in either case, which also replaces an
// earlier failed status.
void TranscriptionServiceImpl::unload_engine_now(EngineGuard&, std::optional<LoadedEngine>& engine) {
  if (engine) {
    LoadedEngine old = std::move(*engine);
    engine.reset();
    forget_worker();
    store_loaded_copy(engine);
    shut_down(std::move(old));
  }
  set_engine_status(EngineState::unloaded, std::nullopt, std::nullopt);
}

std::expected<void, std::string> TranscriptionServiceImpl::preload_model(const std::string& model_id) {
  // Held for the whole load, so a recognition starting meanwhile waits here and then finds the
  // model ready.
  auto guard = lock_engine();
  return ensure_model_loaded(guard, engine_, model_id);
}

std::expected<void, std::string> TranscriptionServiceImpl::preload_selected_model() {
  const std::string selected = settings_().selected_model;
  if (selected.empty()) return std::unexpected(std::string(kModelNotSelected));
  return preload_model(selected);
}

// ---------------------------------------------------------------- uses and unloading

void TranscriptionServiceImpl::remove_use() {
  std::uint64_t n = running_.load();
  // Stops at zero, where a plain subtraction would wrap to a huge count and block unloading from
  // then on. A failed exchange reloads n, so the test is repeated on the fresh value.
  while (n > 0 && !running_.compare_exchange_weak(n, n - 1)) {
  }
}

void TranscriptionServiceImpl::begin_engine_use() {
  // Only the flag is cleared; the doomed sequence stays, so a worker killed by an earlier cancel
  // is still not reused. Each call needs one end_engine_use.
  abort_.store(false);
  running_.fetch_add(1);
  stamp_last_use();
}

void TranscriptionServiceImpl::end_engine_use() {
  // The use must go first, since the unload policy acts only on a count of zero.
  remove_use();
  stamp_last_use();
  apply_unload_policy(settings_().model_unload_timeout);
}

// Marks the present worker as not reusable: with worker 7 running, 7 becomes doomed, while its
// successor 8 is accepted. The flag lets a recognition tell a cancel from a crash when its request
// fails.
void TranscriptionServiceImpl::set_abort() {
  abort_.store(true);
  doomed_sequence_.store(worker_sequence_.load());
}

// Works from the atomic pid without the engine lock, because the thread waiting for the worker's
// answer is holding that lock.
void TranscriptionServiceImpl::kill_worker() {
  if (const std::uint32_t pid = worker_pid_.load(); pid != 0)
    supervisor::terminate_worker_process(static_cast<pid_t>(pid));
}

void TranscriptionServiceImpl::apply_unload_policy(ModelUnloadTimeout timeout) {
  // Every use is counted, the ending one already removed: any use left is
  // another recording whose preload or live stream must keep its worker.
  if (timeout != ModelUnloadTimeout::immediately || running_.load() != 0) return;
  // Taken here, so callers must have released the engine lock. Whether a model is loaded is
  // checked only once it is held.
  auto guard = lock_engine();
  if (engine_) unload_engine_now(guard, engine_);
}

std::expected<void, std::string> TranscriptionServiceImpl::unload_engine_checked() {
  // Refuses at once while any use is counted, without waiting for the lock.
  if (running_.load() != 0) return std::unexpected(std::string(kUnloadRefused));
  auto guard = lock_engine();
  unload_engine_now(guard, engine_);
  return {};
}

void TranscriptionServiceImpl::unload_engine(const desktop::AppHandle& app,
                                             std::function<void(std::expected<void, std::string>)> done) {
  using Result = std::expected<void, std::string>;
  auto self = shared_from_this();
  // Unloading may wait for the lock and for the worker to end, so it runs off the calling thread.
  // The task holds the service alive, and a standard exception reaches done as an error text.
  app.runtime().spawn_blocking(std::function<Result()>([self]() -> Result {
                                 try {
                                   return self->unload_engine_checked();
                                 } catch (const std::exception& e) {
                                   return std::unexpected(std::string(e.what()));
                                 }
                               }),
                               std::function<void(Result)>(std::move(done)));
}

void TranscriptionServiceImpl::unload_guard_pass() {
  const settings::Settings settings = settings_();
  const ModelUnloadTimeout timeout = settings.model_unload_timeout;
  if (timeout == ModelUnloadTimeout::immediately) return;
  const EngineStatus status = engine_status();
  if (!((status.state == EngineState::loaded || status.state == EngineState::transcribing) && status.model_id))
    return;
  const std::uint64_t now = now_ms();
  const std::uint64_t last = last_use_ms_.load();
  // A use stamped by another thread after now was read can be later than now; the comparison then
  // gives zero idle time instead of a wrapped, enormous one. Seconds are rounded down: with a
  // limit of 120 s, 119999 ms keeps the model and 120000 ms unloads it.
  const std::uint64_t idle_s = (now > last ? now - last : 0) / 1000;
  const auto limit = idle_limit(timeout);
  if (running_.load() != 0 || !limit || idle_s < static_cast<std::uint64_t>(limit->count())) return;
  if (running_.load() != 0) return;
  auto guard = lock_engine();
  unload_engine_now(guard, engine_);
}

// ---------------------------------------------------------------- threads

void TranscriptionServiceImpl::engine_setup_thread() {
  // With the never setting the selected model is kept ready, and the load also replaces a worker
  // started for another device. With the other settings the model is dropped now and loaded when
  // next needed.
  const settings::Settings settings = settings_();
  if (!settings.selected_model.empty() && settings.model_unload_timeout == ModelUnloadTimeout::never) {
    (void)preload_model(settings.selected_model);
  } else {
    (void)unload_engine_checked();
  }
}

void TranscriptionServiceImpl::model_preload_thread() { (void)preload_selected_model(); }

void TranscriptionServiceImpl::spawn_engine_setup_thread() {
  spawn_detached([self = shared_from_this()] { self->engine_setup_thread(); });
}

void TranscriptionServiceImpl::spawn_model_preload_thread() {
  spawn_detached([self = shared_from_this()] { self->model_preload_thread(); });
}

void TranscriptionServiceImpl::spawn_unload_guard_thread() {
  // Only a weak reference: the guard ends with the service.
  spawn_detached([weak = weak_from_this(), sleeper = &sleeper_] {
    while (true) {
      sleeper->sleep_for(kGuardPeriod);
      // The strong reference lasts for one pass only and is gone during the sleep, so this thread
      // does not keep the service alive.
      auto self = weak.lock();
      if (!self) return;
      self->unload_guard_pass();
    }
  });
}

void TranscriptionServiceImpl::reload_on_model_change() {
  // Called on the main thread: the engine lock may be held by a recognition
  // for minutes, so the check runs on a short thread of its own.
  spawn_detached([self = shared_from_this()] {
    const std::string device = self->settings_().compute_device;
    bool changed = false;
    {
      auto guard = self->lock_engine();
      // Only the device is compared; a changed model is replaced by ensure_model_loaded when it is
      // next asked for.
      changed = self->engine_ && self->engine_->device != device;
    }
    // Runs after the block has released the engine lock, which the setup takes again itself.
    if (changed) self->engine_setup_thread();
  });
}

// ---------------------------------------------------------------- the application's side

std::expected<std::shared_ptr<TranscriptionService>, std::string> create_transcription_service(
    const desktop::AppHandle& app, std::shared_ptr<ModelManager> models,
    std::function<settings::Settings()> settings_reader) {
  // The worker is started from this program's own executable, so without its path no service can
  // be made.
  auto exe = devices::own_executable_path();
  if (!exe) return std::unexpected(std::move(exe.error()));
  return std::make_shared<TranscriptionServiceImpl>(std::move(*exe), std::move(models), std::move(settings_reader),
                                                    events::engine_status_notifier(app));
}

std::shared_ptr<TranscriptionServiceImpl> transcription_service_of(const desktop::AppHandle& app) {
  // Null when the registered service is of another implementation, so callers must check the
  // result.
  return std::dynamic_pointer_cast<TranscriptionServiceImpl>(app.find_state<TranscriptionService>());
}


}  // namespace vocarin::transcription
