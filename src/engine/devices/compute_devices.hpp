// The application's `ComputeDevices` service: the device scan with the
// program's own executable, run on a blocking task of the runtime.
#pragma once

#include "engine/devices/compute_devices_iface.hpp"
#include "engine/devices/device_scan.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace vocarin::devices {

// The path of the running executable (/proc/self/exe), or the system's
// error text.
std::expected<std::filesystem::path, std::string> own_executable_path();

using ProgramPath = std::function<std::expected<std::filesystem::path, std::string>()>;

// The service the composition root registers: scans with own_executable_path().
std::shared_ptr<ComputeDevices> make_compute_devices();
// The same with another program and limits (for tests).
std::shared_ptr<ComputeDevices> make_compute_devices(ProgramPath program, ScanLimits limits);

}  // namespace vocarin::devices
