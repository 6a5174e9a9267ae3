// The Diagnostics screen's snapshot of the application and the list of the
// last errors the program met. Any thread may remember an error; the report
// is built fresh on every call and nothing of it is stored.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "lib/base/wire/record.hpp"
#include "platform/clock/clock.hpp"
#include "platform/process_memory/process_memory.hpp"
#include "settings/settings.hpp"

namespace vocarin::diagnostics {

struct DiagnosticError {
  double seconds_ago = 0;
  std::string source;
  std::string message;
  friend bool operator==(const DiagnosticError&, const DiagnosticError&) = default;
};
VOC_RECORD(DiagnosticError, "src/diagnostics", "", VOC_FIELD(seconds_ago, ""), VOC_FIELD(source, ""),
           VOC_FIELD(message, ""))

struct DiagnosticsReport {
  std::string app_version;
  std::string platform;
  std::string engine_state;
  std::string selected_model;
  std::optional<std::string> loaded_model;
  std::optional<std::string> architecture;
  std::optional<std::string> backend;
  std::string compute_device;
  std::optional<std::string> device;
  bool gpu_blocked = false;
  std::string unload_policy;
  std::optional<double> worker_pid;
  std::optional<double> app_memory_mb;
  std::optional<double> worker_memory_mb;
  std::string microphone;
  std::optional<std::string> hotkey_error;
  std::vector<DiagnosticError> errors;
};
VOC_RECORD(DiagnosticsReport, "src/diagnostics", "", VOC_FIELD(app_version, ""), VOC_FIELD(platform, ""),
           VOC_FIELD(engine_state, ""), VOC_FIELD(selected_model, ""), VOC_FIELD(loaded_model, ""),
           VOC_FIELD(architecture, ""), VOC_FIELD(backend, ""),
           VOC_FIELD(compute_device, "The compute device the user chose: auto, cpu or a device key."),
           VOC_FIELD(device, "The device the model runs on (name and memory), when loaded."),
           VOC_FIELD(gpu_blocked, "The GPU failed and is switched off until the setting changes."),
           VOC_FIELD(unload_policy, ""), VOC_FIELD(worker_pid, ""), VOC_FIELD(app_memory_mb, ""),
           VOC_FIELD(worker_memory_mb, ""), VOC_FIELD(microphone, ""),
           VOC_FIELD(hotkey_error, "Why the global hotkeys could not start, if they could not."),
           VOC_FIELD(errors, ""))

// The remembered errors: at most `kCapacity`, oldest dropped first, each
// stamped with the monotonic clock when it was added.
class ErrorList {
 public:
  static constexpr std::size_t kCapacity = 20;
  explicit ErrorList(const platform::clock::Clock& clock = platform::clock::boot_clock()) : clock_(clock) {}

  void record(std::string_view source, std::string_view message);
  // Newest first, aged against `now` (never negative).
  std::vector<DiagnosticError> snapshot(platform::clock::Instant now) const;
  const platform::clock::Clock& clock() const { return clock_; }

 private:
  struct Entry {
    std::string source;
    platform::clock::Instant at;
    std::string message;
  };
  const platform::clock::Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
};

// The process's one list.
ErrorList& error_list();

// Remembers a failure worth showing later under a short source word
// ("запись", "вставка"); both texts are copied.
void record_diagnostic_error(std::string_view source, std::string_view message);

// The body of get_diagnostics: never fails; what is not available becomes
// "unknown", null or false. Needs the settings store.
DiagnosticsReport build_diagnostics_report(const desktop::AppHandle& app);
DiagnosticsReport build_diagnostics_report(const desktop::AppHandle& app, const ErrorList& errors,
                                           const platform::process_memory::ProcessMemory& memory);

// "Min5" for min5: the variant's declared name with a capital letter.
std::string_view unload_policy_name(settings::ModelUnloadTimeout timeout);

}  // namespace vocarin::diagnostics
