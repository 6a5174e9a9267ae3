// The device scan against the fake worker's listing modes.
#include "engine/devices/compute_devices.hpp"
#include "engine/devices/device_scan.hpp"

#include "engine/protocol/json.hpp"
#include "engine/supervisor/supervisor.hpp"
#include "fake_worker/fake_worker_report.hpp"
#include "kit/desktop/running_app.hpp"
#include "platform/process/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>

namespace vocarin::devices {
namespace {

using testkit::ScopedEnv;

// An unexpected success gives "no error", so a comparison fails with readable text and the missing
// error is never read.
std::string error_of(const std::expected<std::vector<ComputeDevice>, std::string>& r) {
  return r ? "no error" : r.error();
}

TEST(DeviceScan, StartsTheListingWorkerWithTheGpuEnvironment) {
  // The test runner sets an OpenMP spin for every entry; the listing's own
  // environment is what is checked here.
  ScopedEnv no_spin("GOMP_SPINCOUNT", std::nullopt);
  // Collects how the fake worker was started: its arguments, environment and open descriptors.
  testkit::FakeWorkerReport report;
  auto devices = scan_compute_devices(testkit::fake_worker_path());
  ASSERT_TRUE(devices) << devices.error();
  const auto starts = report.starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& s = starts[0];
  EXPECT_EQ(s["argv"],
            nlohmann::json({testkit::fake_worker_path(), "--transcribe-worker", "--gpu", "--list-devices"}));
  // The listing computes nothing, so it gets no OpenMP setting.
  EXPECT_EQ(s["env"], nlohmann::json({{"VK_LOADER_LAYERS_DISABLE", "~implicit~"},
                                      {"DISABLE_VULKAN_OBS_CAPTURE", "1"},
                                      {"DISABLE_RTSS_LAYER", "1"},
                                      {"GOMP_SPINCOUNT", nullptr}}));
  EXPECT_EQ(s["stdin"], "/dev/null");
  EXPECT_EQ(s["stderr"], "/dev/null");
  // Just the three standard descriptors: the worker must inherit nothing else that the parent has
  // open.
  EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
}

TEST(DeviceScan, ParsesWhatTheWorkerPrints) {
  // The variable is set only while the lambda runs, so each call gives the fake worker its own
  // output.
  auto devices = [](const std::string& output) {
    ScopedEnv out("FAKE_WORKER_OUTPUT", output);
    return scan_compute_devices(testkit::fake_worker_path());
  };
  // Blanks on either side of the list, including \r and \n, are trimmed before parsing, and an
  // empty list is a success.
  for (const char* empty : {"[]", "[]\n", " \t[]\r\n \n"}) {
    auto r = devices(empty);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->empty());
  }
  // The first device is an object with keys, the second an array of the values in key order; one
  // list may mix both.
  auto two = devices(
      R"([{"key":"cpu:Ryzen","description":"Ryzen","kind":"cpu","is_gpu":false,"memory_mb":0},)"
      R"(["vulkan:0000:03:00.0","Radeon","vulkan",true,8192]])"
      "\n");
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].key, "cpu:Ryzen");
  EXPECT_FALSE((*two)[0].is_gpu);
  EXPECT_EQ((*two)[1].key, "vulkan:0000:03:00.0");
  EXPECT_EQ((*two)[1].kind, "vulkan");
  EXPECT_TRUE((*two)[1].is_gpu);
  EXPECT_EQ((*two)[1].memory_mb, 8192);

  // Trimming leaves "[]x"; the list ends at column 2, so the error points at column 3.
  EXPECT_EQ(error_of(devices("[]x")), "device scan gave no list: trailing characters at line 1 column 3");
  // A lone line break is trimmed to nothing, so the expected text is the reader's own answer to an
  // empty input.
  EXPECT_EQ(error_of(devices("\n")), "device scan gave no list: " + protocol::read_device_list("").error());
  EXPECT_EQ(error_of(devices(R"([{"key":1}])")),
            "device scan gave no list: " + protocol::read_device_list(R"([{"key":1}])").error());
}

TEST(DeviceScan, FailingWorkers) {
  struct Case {
    const char* mode;
    std::string expected;
  };
  // The last two are errors of reading the output, which the scan reports only after the worker
  // has exited with 0; the first two are told by the exit status alone.
  const Case cases[] = {
      {"scan_exit1", "device scan failed (exit code: 1)"},
      {"scan_crash", "device scan failed (signal: 11 (SIGSEGV))"},
      {"scan_bad_utf8", "stream did not contain valid UTF-8"},
      {"scan_huge", "device list output exceeds 16 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_WORKER_MODE", c.mode);
    EXPECT_EQ(error_of(scan_compute_devices(testkit::fake_worker_path())), c.expected);
  }
  // Here the program cannot be started at all, and the system's text comes back without a "device
  // scan" prefix.
  EXPECT_EQ(error_of(scan_compute_devices("/nonexistent/vocarin")), "No such file or directory (os error 2)");
}

TEST(DeviceScan, AHangingWorkerIsKilledAtTheDeadline) {
  ScopedEnv mode("FAKE_WORKER_MODE", "scan_hang");
  ScanLimits limits;
  // Replaces the default of 20 s to keep the test short; the poll interval and the wait after the
  // kill stay as they are.
  limits.deadline = 200ms;
  EXPECT_EQ(error_of(scan_compute_devices(testkit::fake_worker_path(), limits)), "device scan timed out");
  // Killed and reaped: no child of ours is left.
  EXPECT_TRUE(platform::process::registered_children().empty());
}

// A scan starts a process of its own, so a worker that already has a model loaded must keep it and
// go on answering while another one comes and goes.
TEST(DeviceScan, AScanLeavesALoadedWorkerAnswering) {
  auto worker = supervisor::spawn_worker(testkit::fake_worker_path(), true);
  ASSERT_TRUE(worker) << supervisor::fmt_worker_error(worker.error());
  ASSERT_TRUE(supervisor::worker_load_model(*worker, "/models/m.gguf", "auto"));
  auto devices = scan_compute_devices(testkit::fake_worker_path());
  ASSERT_TRUE(devices) << devices.error();
  // Eight samples go in, and the fake worker's answer counts them.
  auto text = supervisor::worker_transcribe(*worker, std::vector<float>(8), {});
  ASSERT_TRUE(text) << supervisor::fmt_worker_error(text.error());
  EXPECT_EQ(text->text, "8 samples");
  auto status = supervisor::shutdown_worker(std::move(*worker));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(platform::process::exit_status_text(*status), "exit code: 0");
}

TEST(ComputeDevicesService, AnswersOnTheRuntime) {
  testkit::RunningApp app({});
  auto list = [&](ProgramPath program) {
    // Turns the callback into a plain return value: get() blocks until the runtime has delivered
    // the answer, which also keeps `answer` in scope for the lambda that refers to it.
    std::promise<std::expected<std::vector<ComputeDevice>, std::string>> answer;
    auto service = make_compute_devices(std::move(program), {});
    service->list_compute_devices(app.app(), [&](auto r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  };
  {
    ScopedEnv out("FAKE_WORKER_OUTPUT", R"([["cpu:x","CPU","cpu",false,0]])");
    auto r = list([] { return std::filesystem::path(testkit::fake_worker_path()); });
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].key, "cpu:x");
  }
  // A lookup that fails ends the request before any scan, and its text reaches the callback
  // unchanged.
  auto unknown = list([]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  EXPECT_EQ(error_of(unknown), "No such file or directory (os error 2)");

  auto own = own_executable_path();
  ASSERT_TRUE(own) << own.error();
  // The running executable is this test program, so its own file name is what must come back.
  EXPECT_EQ(own->filename(), "device_scan_test");
}

}  // namespace
}  // namespace vocarin::devices
