// The list of devices the speech engine can compute on, asked of a
// short-lived worker ("--transcribe-worker --gpu --list-devices"): the
// application itself never starts the engine's backends.
#pragma once

#include "engine/devices/compute_device.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vocarin::devices {

using namespace std::chrono_literals;

// A device list is a few hundred bytes; more than this is a broken worker.
inline constexpr std::size_t kMaxDeviceListBytes = 16u << 20;

struct ScanLimits {
  std::chrono::milliseconds poll = 25ms;
  std::chrono::milliseconds deadline = 20s;
  // How long a killed scan may take to be reaped before the background
  // reaper takes it over.
  std::chrono::milliseconds post_kill_wait = 5s;
};

// The devices in the worker's order, or an error text: the system's text
// when the program cannot be started, "device scan timed out", "device
// scan failed ({exit status})", a read error, or "device scan gave no list:
// {reader's text}". Blocks for at most about `limits.deadline` plus the
// reap of a killed worker.
std::expected<std::vector<ComputeDevice>, std::string> scan_compute_devices(const std::filesystem::path& program,
                                                                            ScanLimits limits = {});

}  // namespace vocarin::devices
