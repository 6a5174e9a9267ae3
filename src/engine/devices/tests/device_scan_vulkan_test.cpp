// The device scan and a worker with GPU backends allowed, under lavapipe.
#include "engine/devices/device_scan.hpp"
#include "engine/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

namespace vocarin::devices {
namespace {

TEST(DeviceScanVulkan, ListsAVulkanDeviceAndAGpuWorkerStarts) {
  auto devices = scan_compute_devices(VOCARIN_EXE);
  ASSERT_TRUE(devices) << devices.error();
  bool vulkan = false;
  // Kind and key prefix must match on the same device; others, such as the processor, may be
  // listed beside it.
  for (const auto& d : *devices) vulkan = vulkan || (d.kind == "vulkan" && d.key.starts_with("vulkan:"));
  EXPECT_TRUE(vulkan);

  // Started after the scan's worker has exited. Exit code 0 shows that this one came up and also
  // shut down in order.
  auto worker = supervisor::spawn_worker(VOCARIN_EXE, true);
  ASSERT_TRUE(worker) << supervisor::fmt_worker_error(worker.error());
  auto status = supervisor::shutdown_worker(std::move(*worker));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");
}

}  // namespace
}  // namespace vocarin::devices
