// Compute devices on the software Vulkan device (mesa lavapipe, made
// visible as Vulkan0 by the test runner). Kept tiny: one process starts
// Vulkan once.
#include "backends.hpp"
#include "devices.hpp"
#include "kit/engine/log_capture.hpp"
#include "transcribe.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using transcribe::ModelDevices;

// BLAS, where its module is installed, is registered after the CPU.
int32_t blas_devices() { return transcribe::backend_registered("blas") ? 1 : 0; }

// Returns the status instead of asserting, so that each test can stop itself on a failure.
transcribe_status init_with_mask(uint32_t mask) {
  transcribe_init_backends_params params;
  transcribe_init_backends_params_init(&params);
  params.allowed_backends = mask;
  return transcribe_init_backends_ex(&params);
}

// Follows the Vulkan device from the C list into selection: by auto, by request 3, and by a handle
// that contradicts the request.
TEST(VulkanDevices, ListAndSelect) {
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(TRANSCRIBE_BACKEND_MASK_ALL), 0) << log.dump();
  // The list runs Vulkan0, CPU, then BLAS if present. Selection below orders them differently,
  // with the CPU last, so indices of the two must not be mixed.
  ASSERT_EQ(transcribe_device_count(), 2 + blas_devices()) << log.dump();
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 0);
  EXPECT_STREQ(info.name, "Vulkan0");
  EXPECT_EQ(info.type, 1);
  EXPECT_STREQ(info.backend, "vulkan");
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(1), &info), 0);
  EXPECT_STREQ(info.name, "CPU");
  EXPECT_EQ(info.type, 0);

  ModelDevices devices;
  ASSERT_EQ(transcribe::select_model_devices(0, nullptr, "fam", devices), 0) << log.dump();
  EXPECT_EQ(devices.primary_kind, 3);
  ASSERT_EQ(devices.backends.size(), static_cast<size_t>(2 + blas_devices()));
  EXPECT_EQ(devices.primary, devices.backends[0]);
  EXPECT_STREQ(ggml_backend_name(devices.backends.back()), "CPU");
  EXPECT_EQ(log.count(1, "fam: using vulkan backend: Vulkan0"), 1u) << log.dump();
  transcribe::free_model_backends(devices);

  // The same struct is filled again, which relies on the free call before it having emptied the
  // list.
  ASSERT_EQ(transcribe::select_model_devices(3, nullptr, "fam", devices), 0);
  EXPECT_EQ(devices.primary_kind, 3);
  // A C device handle is the ggml device pointer under another type, so the two can be compared
  // after a cast.
  EXPECT_EQ(ggml_backend_get_device(devices.primary), reinterpret_cast<ggml_backend_dev_t>(transcribe_device_get(0)));
  transcribe::free_model_backends(devices);

  auto* vulkan0 = reinterpret_cast<ggml_backend_dev_t>(transcribe_device_get(0));
  EXPECT_EQ(transcribe::select_model_devices(1, vulkan0, "fam", devices), 1);
  EXPECT_EQ(log.count(3, "fam: selected vulkan device does not match requested cpu backend"), 1u) << log.dump();
  transcribe::free_model_backends(devices);
}

// Needs an environment that hides the Vulkan device, and so a separate process from the test
// above: the same full mask yields one device fewer here.
TEST(VulkanDevices, VulkanRequestUnderCpuOnlyEnvironment) {
  testkit::LogCapture log;
  ASSERT_EQ(init_with_mask(TRANSCRIBE_BACKEND_MASK_ALL), 0);
  EXPECT_EQ(transcribe_device_count(), 1 + blas_devices());
  ModelDevices devices;
  // A backend requested by kind does not fall back to the CPU: the result is status 8 and an empty
  // list.
  EXPECT_EQ(transcribe::select_model_devices(3, nullptr, "fam", devices), 8);
  EXPECT_EQ(log.count(3, "fam: vulkan backend requested but not available"), 1u) << log.dump();
  EXPECT_TRUE(devices.backends.empty());
}

}  // namespace
