// The device scan of the executable's own worker role with Vulkan kept out
// (GGML_DISABLE_VULKAN): the scan always asks for GPU backends, so this
// shows it still lists exactly the processor.
#include "engine/devices/device_scan.hpp"

#include <gtest/gtest.h>

namespace vocarin::devices {
namespace {

TEST(DeviceScanReal, ListsTheProcessorOnly) {
  auto devices = scan_compute_devices(VOCARIN_EXE);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].kind, "cpu");
  EXPECT_TRUE((*devices)[0].key.starts_with("cpu:")) << (*devices)[0].key;
  EXPECT_FALSE((*devices)[0].is_gpu);
}

}  // namespace
}  // namespace vocarin::devices
