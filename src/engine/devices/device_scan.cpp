/*
 * Runs a worker process and turns what it printed into a list of devices. A detached thread drains
 * the worker's output while the calling thread watches for its exit until the deadline, and the
 * two meet through a promise. The output is looked at only after an exit with code 0, so a crash
 * or a timeout is reported ahead of any read error.
 */
#include "engine/devices/device_scan.hpp"

#include "engine/protocol/json.hpp"
#include "lib/base/wire/utf8.hpp"

#include "platform/process/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <format>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace vocarin::devices {

namespace pp = platform::process;

namespace {

using Clock = std::chrono::steady_clock;
using Output = std::expected<std::string, std::string>;

// Reads the pipe to its end. Past the cap the rest is drained and dropped,
// so the worker can finish writing and exit instead of dying on a closed
// pipe, and the answer is the cap's error.
Output read_output(const pp::UniqueFd& fd) {
  std::string text;
  bool over = false;
  std::vector<char> buf(64 * 1024);
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pp::os_error_text(errno));
    }
    if (n == 0) break;
    if (over) continue;
    // Checked before appending, so `text` never grows past the cap; exactly 16 MiB still passes.
    if (text.size() + static_cast<std::size_t>(n) > kMaxDeviceListBytes) {
      over = true;
      text = std::string();
      continue;
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (over) return std::unexpected(std::string("device list output exceeds 16 MiB"));
  if (!protocol::utf8_valid(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The wait is bounded so that the caller gets its answer. A child that is not gone by then, or
// whose wait failed, passes to the background reaper.
void kill_and_reap(pp::Child& child, std::chrono::milliseconds wait) {
  (void)child.kill();
  auto status = child.wait_for(wait);
  if (!status || !*status) child.reap_in_background();
}

}  // namespace

std::expected<std::vector<ComputeDevice>, std::string> scan_compute_devices(const std::filesystem::path& program,
                                                                            ScanLimits limits) {
  // Taken before the spawn, so the time it takes to start the worker counts towards the deadline.
  const auto start = Clock::now();
  pp::SpawnOptions options;
  options.program = program;
  options.args = {"--transcribe-worker", "--gpu", "--list-devices"};
  options.env = {{"VK_LOADER_LAYERS_DISABLE", "~implicit~"},
                 {"DISABLE_VULKAN_OBS_CAPTURE", "1"},
                 {"DISABLE_RTSS_LAYER", "1"}};
  options.stdin_mode = pp::StdinMode::Null;
  options.lower_priority = true;
  auto child = pp::spawn(options);
  if (!child) return std::unexpected(std::move(child.error()));

  // The reading thread owns the pipe and ends by itself once it closes; it
  // is waited for only when the worker has exited with 0.
  auto promise = std::make_shared<std::promise<Output>>();
  auto output = promise->get_future();
  try {
    // The thread shares ownership of the promise, because after a timeout it may still be reading
    // when this function has returned.
    std::thread([pipe = child->take_stdout(), promise]() mutable {
      try {
        promise->set_value(read_output(pipe));
      } catch (...) {
        // set_exception() can throw as well, and an exception that leaves a thread's function ends
        // the whole process.
        try {
          promise->set_exception(std::current_exception());
        } catch (...) {
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the thread nobody would read the pipe, so the worker is stopped at once.
    kill_and_reap(*child, limits.post_kill_wait);
    return std::unexpected(std::string("device scan failed"));
  }

  const auto deadline = start + limits.deadline;
  pp::ExitStatus status;
  while (true) {
    auto state = child->try_wait();
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state) {
      status = **state;
      break;
    }
    const auto now = Clock::now();
    // Comes after the exit check, so a worker found finished at the deadline still counts.
    if (now >= deadline) {
      kill_and_reap(*child, limits.post_kill_wait);
      return std::unexpected(std::string("device scan timed out"));
    }
    // Sleeps one poll interval, or less when the worker exits sooner.
    (void)child->wait_for(std::min<Clock::duration>(limits.poll, deadline - now));
  }
  if (status.signaled || status.code != 0)
    return std::unexpected(std::format("device scan failed ({})", pp::exit_status_text(status)));

  Output text;
  try {
    // Waits for the reader to reach the end of the pipe, and rethrows what it caught.
    text = output.get();
  } catch (...) {
    return std::unexpected(std::string("device scan failed"));
  }
  if (!text) return std::unexpected(std::move(text.error()));
  auto devices = protocol::read_device_list(trim(*text));
  if (!devices) return std::unexpected(std::format("device scan gave no list: {}", devices.error()));
  return std::move(*devices);
}

}  // namespace vocarin::devices
