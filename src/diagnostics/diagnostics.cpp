/*
 * Keeps a bounded list of recent errors and assembles a status report from the settings, the
 * engine, the process memory readings and the hotkey service. Errors enter through
 * record_diagnostic_error and come out as aged copies when a report is built. The report looks its
 * services up on the app and leaves defaults where one is not registered. The short overload plugs
 * in the process-wide sources; the long one takes them from the caller.
 */
#include "diagnostics/diagnostics.hpp"

#include <format>

#include "bridge/app_info.hpp"
#include "settings/changes.hpp"
#include "shortcuts/shortcut_service_iface.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::diagnostics {

namespace {

constexpr double kBytesPerMb = 1048576.0;

// An unreadable size stays null, so it cannot be mistaken for 0 MB.
std::optional<double> megabytes(const platform::process_memory::Process& process) {
  auto bytes = process.working_set_bytes();
  if (!bytes) return std::nullopt;
  return static_cast<double>(*bytes) / kBytesPerMb;
}

// Goes through the wire encoding, so the report spells a state just as it is serialised elsewhere.
std::string engine_state_name(EngineState state) { return wire::to_value(state).get<std::string>(); }

}  // namespace

void ErrorList::record(std::string_view source, std::string_view message) {
  // The copies are made before locking to keep these allocations out of the critical section.
  std::string source_copy(source);
  std::string message_copy(message);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  // The clock is read under the lock, so list order is also the order of the stamps.
  entries_.push_back(Entry{std::move(source_copy), clock_.now(), std::move(message_copy)});
}

std::vector<DiagnosticError> ErrorList::snapshot(platform::clock::Instant now) const {
  std::vector<DiagnosticError> out;
  std::lock_guard lock(mutex_);
  out.reserve(entries_.size());
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    // An error recorded after `now` was taken but before the lock gets age 0. The count is in
    // nanoseconds: 2500000000 becomes 2.5 s.
    const auto age = now.saturating_since(it->at);
    out.push_back(DiagnosticError{static_cast<double>(age.count()) / 1e9, it->source, it->message});
  }
  return out;
}

ErrorList& error_list() {
  // Initialised on first use, which C++ makes thread-safe, so any thread may record the first
  // error.
  static ErrorList list;
  return list;
}

void record_diagnostic_error(std::string_view source, std::string_view message) {
  error_list().record(source, message);
}

std::string_view unload_policy_name(settings::ModelUnloadTimeout timeout) {
  using T = settings::ModelUnloadTimeout;
  switch (timeout) {
    case T::immediately: return "Immediately";
    case T::min2: return "Min2";
    case T::min5: return "Min5";
    case T::min10: return "Min10";
    case T::min15: return "Min15";
    case T::hour1: return "Hour1";
    case T::never: return "Never";
  }
  // Reached only for a value outside the enumerators.
  return "Min5";
}

DiagnosticsReport build_diagnostics_report(const desktop::AppHandle& app) {
  return build_diagnostics_report(app, error_list(), platform::process_memory::system_process_memory());
}

DiagnosticsReport build_diagnostics_report(const desktop::AppHandle& app, const ErrorList& errors,
                                           const platform::process_memory::ProcessMemory& memory) {
  // Each source is read in turn, so no two locks are ever held together.
  const settings::Settings snapshot = settings::settings_snapshot(app);

  std::optional<EngineStatus> status;
  std::optional<LoadedModelInfo> loaded;
  std::uint32_t pid = 0;
  const auto engine = app.find_state<TranscriptionService>();
  if (engine) {
    // Three separate calls, so status, model and pid can describe slightly different moments if
    // the engine changes in between.
    status = engine->engine_status();
    loaded = engine->loaded_model_capabilities();
    pid = engine->worker_pid();
  }

  DiagnosticsReport report;
  report.errors = errors.snapshot(errors.clock().now());
  report.app_version = VOCARIN_VERSION;
  report.platform = std::format("{} {}", build_platform, build_architecture);
  report.engine_state = status ? engine_state_name(status->state) : "unknown";
  report.selected_model = snapshot.selected_model;
  // Any state but unloaded may report a model id, even when no capabilities are available yet.
  if (status && status->state != EngineState::unloaded && status->model_id) report.loaded_model = status->model_id;
  if (loaded) report.architecture = loaded->architecture + " " + loaded->variant;
  report.compute_device = snapshot.compute_device;
  report.gpu_blocked = engine ? engine->gpu_blocked_for_setting() : false;
  if (loaded) {
    // Without a positive memory size the name stands alone, avoiding a "(0 МБ)" suffix.
    report.device = loaded->device_memory_mb > 0
                        ? std::format("{} ({} МБ)", loaded->device_name, loaded->device_memory_mb)
                        : loaded->device_name;
    report.backend = loaded->backend;
  }
  report.unload_policy = std::string(unload_policy_name(snapshot.model_unload_timeout));

  report.app_memory_mb = megabytes(*memory.current_process());
  // A pid of 0 means there is no worker to report.
  if (engine && pid != 0) {
    report.worker_pid = static_cast<double>(pid);
    // If the worker cannot be opened, its pid is still reported and only the memory stays null.
    if (auto worker = memory.open_process(pid)) report.worker_memory_mb = megabytes(*worker);
  }

  report.microphone = snapshot.selected_microphone;
  if (auto shortcuts = app.find_state<ShortcutService>()) report.hotkey_error = shortcuts->shortcut_status();
  return report;
}

}  // namespace vocarin::diagnostics
