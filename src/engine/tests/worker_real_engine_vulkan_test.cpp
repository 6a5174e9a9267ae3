// The executable's device listing with every backend allowed: lavapipe
// shows up as a Vulkan device.
#include "engine/protocol/json.hpp"
#include "worker/worker_runner.hpp"

#include <gtest/gtest.h>

namespace vocarin::worker {
namespace {

TEST(WorkerRealEngineVulkan, ListsLavapipe) {
  testkit::WorkerProcess w({{VOCARIN_EXE, "--transcribe-worker", "--gpu", "--list-devices"}, {}, false});
  const std::string out = w.read_all_stdout();
  ASSERT_EQ(w.wait(), 0) << w.stderr_text();
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  auto devices = protocol::read_device_list(out);
  ASSERT_TRUE(devices) << devices.error();
  bool vulkan = false;
  for (const auto& d : *devices) vulkan = vulkan || (d.kind == "vulkan" && d.key.starts_with("vulkan:"));
  EXPECT_TRUE(vulkan) << out;
}

}  // namespace
}  // namespace vocarin::worker
