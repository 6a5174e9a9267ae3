/*
 * Answers a request for the engine's devices without holding up the caller. The request copies the
 * program lookup and the limits into a blocking task, which finds the program, scans with it and
 * passes the result to the callback. By default the lookup follows the /proc/self/exe link, so the
 * running executable is started again as the worker; the second factory accepts another lookup. A
 * failure at either step arrives as an error text.
 */
#include "engine/devices/compute_devices.hpp"

#include "platform/process/process.hpp"

#include <system_error>

namespace vocarin::devices {

namespace {

using Answer = std::expected<std::vector<ComputeDevice>, std::string>;

class ScannedComputeDevices final : public ComputeDevices {
 public:
  ScannedComputeDevices(ProgramPath program, ScanLimits limits) : program_(std::move(program)), limits_(limits) {}

  void list_compute_devices(const desktop::AppHandle& app, std::function<void(Answer)> done) override {
    // The scan blocks for up to its deadline: never on an async thread.
    app.runtime().spawn_blocking<Answer>(
        [program = program_, limits = limits_]() -> Answer {
          // An exception from the lookup or the scan becomes an error text too, so `done` gets it
          // like any other failure.
          try {
            auto path = program();
            if (!path) return std::unexpected(std::move(path.error()));
            return scan_compute_devices(*path, limits);
          } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
          }
        },
        std::move(done));
  }

 private:
  ProgramPath program_;
  ScanLimits limits_;
};

}  // namespace

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(platform::process::os_error_text(ec.value()));
  return path;
}

std::shared_ptr<ComputeDevices> make_compute_devices() { return make_compute_devices(own_executable_path, {}); }

std::shared_ptr<ComputeDevices> make_compute_devices(ProgramPath program, ScanLimits limits) {
  return std::make_shared<ScannedComputeDevices>(std::move(program), limits);
}

}  // namespace vocarin::devices
