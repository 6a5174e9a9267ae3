// The device scan of the executable's own worker role with Vulkan kept out
// (GGML_DISABLE_VULKAN): the scan always asks for GPU backends, so this
// shows it still lists exactly one processor and no graphics device. An
// accelerator that the engine registers beside the processor (BLAS where it
// is installed) is listed as an entry of the "accel" kind.
#include "engine/devices/device_scan.hpp"

#include <gtest/gtest.h>

namespace vocarin::devices {
namespace {

TEST(DeviceScanReal, ListsOneProcessorAndNoGraphicsDevice) {
  auto devices = scan_compute_devices(VOCARIN_EXE);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_FALSE(devices->empty());
  EXPECT_EQ((*devices)[0].kind, "cpu");
  EXPECT_TRUE((*devices)[0].key.starts_with("cpu:")) << (*devices)[0].key;
  for (std::size_t i = 0; i < devices->size(); ++i) {
    SCOPED_TRACE((*devices)[i].key);
    EXPECT_FALSE((*devices)[i].is_gpu);
    if (i > 0) { EXPECT_EQ((*devices)[i].kind, "accel"); }
  }
}

}  // namespace
}  // namespace vocarin::devices
