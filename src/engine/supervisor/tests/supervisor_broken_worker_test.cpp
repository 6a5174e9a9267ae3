// Workers that break in the ways a real one can: killed in the middle of a
// Run, silent, answering with a frame above the section limit, half a
// frame, random bytes, a closed standard output, or exiting with code 1 or
// 2. Each call ends in the supervisor's error for it, no process, thread or
// descriptor of that worker is left, and the next worker starts and
// answers. And 1,000 spawn and kill cycles leave nothing behind.
#include "engine/supervisor/supervisor.hpp"

#include "fake_worker/fake_worker_report.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace vocarin::supervisor {
namespace {

using namespace std::chrono_literals;
using testkit::ScopedEnv;

WorkerLimits limits_with_call(std::chrono::milliseconds call) {
  WorkerLimits l;
  l.startup = 10s;
  l.model_load = 10s;
  l.call = call;
  l.shutdown = 10s;
  l.post_kill_wait = 5s;
  return l;
}

std::size_t entries_of(const char* folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// Descriptors and threads of this process, once the pipe threads of ended
// workers had time to end (they are detached and end on their own).
struct Resources {
  std::size_t fds = 0;
  std::size_t threads = 0;
  bool operator==(const Resources&) const = default;
};

Resources resources_now() { return {entries_of("/proc/self/fd"), entries_of("/proc/self/task")}; }

// The counts once they no longer fall (the threads of ended workers are
// gone), or once they are down to `at_most`.
Resources resources_settled(const Resources& at_most = {~std::size_t{0}, ~std::size_t{0}}) {
  Resources now = resources_now();
  for (int i = 0; i < 100; ++i) {
    if (now.fds <= at_most.fds && now.threads <= at_most.threads) return now;
    std::this_thread::sleep_for(50ms);
    const Resources next = resources_now();
    if (next == now && at_most.fds == ~std::size_t{0}) return now;
    now = next;
  }
  return now;
}

bool no_child_left() {
  if (!platform::process::registered_children().empty()) return false;
  int status = 0;
  // No unreaped child either.
  return ::waitpid(-1, &status, WNOHANG) <= 0;
}

const std::vector<float> kSamples = {0.1f, -0.2f, 0.3f};

void fresh_worker_answers() {
  ScopedEnv mode("FAKE_WORKER_MODE", "normal");
  auto worker = spawn_worker(testkit::fake_worker_path(), false, limits_with_call(10s));
  ASSERT_TRUE(worker) << fmt_worker_error(worker.error());
  auto text = worker_transcribe(*worker, kSamples, {});
  ASSERT_TRUE(text) << fmt_worker_error(text.error());
  EXPECT_EQ(text->text, "3 samples");
}

TEST(SupervisorBrokenWorker, EachBreakEndsInItsErrorAndLeavesNothing) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds call_limit;
    std::string expected;  // the whole text, or its beginning when it ends in '*'
    bool timed_out = false;
  };
  const Case cases[] = {
      {"exit1_on_run", 10s, "transcription worker died: worker closed the pipe (exit code: 1)"},
      {"exit2_on_run", 10s, "transcription worker died: worker closed the pipe (exit code: 2)"},
      {"stops_answering", 300ms, "transcription worker timed out during transcription", true},
      {"huge_on_run", 10s, "transcription worker died: frame section too large: 1073741825 (signal: 9 (SIGKILL))"},
      {"truncated_on_run", 10s, "transcription worker died: *"},
      {"random_on_run", 10s, "transcription worker died: *"},
      {"close_on_run", 10s, "transcription worker died: worker closed the pipe (signal: 9 (SIGKILL))"},
      {"sigkill", 10s, "transcription worker died: worker closed the pipe (signal: 9 (SIGKILL))"},
  };
  fresh_worker_answers();
  const Resources before = resources_settled();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    {
      // Killed by hand, or never answering: a worker that answers a Run
      // only after a minute.
      const bool kill_by_hand = std::string_view(c.mode) == "sigkill";
      const bool late = kill_by_hand || std::string_view(c.mode) == "stops_answering";
      ScopedEnv mode("FAKE_WORKER_MODE", late ? "late_run" : c.mode);
      ScopedEnv delay("FAKE_WORKER_DELAY_MS", "60000");
      auto worker = spawn_worker(testkit::fake_worker_path(), false, limits_with_call(c.call_limit));
      ASSERT_TRUE(worker) << fmt_worker_error(worker.error());
      const pid_t pid = worker->pid();
      std::jthread killer;
      if (kill_by_hand) {
        killer = std::jthread([pid] {
          std::this_thread::sleep_for(200ms);
          ::kill(pid, SIGKILL);
        });
      }
      auto text = worker_transcribe(*worker, kSamples, {});
      ASSERT_FALSE(text);
      const std::string message = fmt_worker_error(text.error());
      if (c.expected.ends_with('*')) {
        EXPECT_TRUE(message.starts_with(c.expected.substr(0, c.expected.size() - 1))) << message;
      } else {
        EXPECT_EQ(message, c.expected);
      }
      EXPECT_EQ(text.error().timed_out(), c.timed_out) << message;
      EXPECT_EQ(text.error().died(), !c.timed_out) << message;
      EXPECT_FALSE(platform::process::is_registered_child(pid));
      EXPECT_NE(::kill(pid, 0), 0) << "the worker still runs";
    }
    EXPECT_TRUE(no_child_left());
    const Resources after = resources_settled(before);
    EXPECT_LE(after.fds, before.fds) << "descriptors left behind";
    EXPECT_LE(after.threads, before.threads) << "threads left behind";
    fresh_worker_answers();
  }
}

TEST(SupervisorBrokenWorker, ThousandSpawnKillCyclesLeaveNothingBehind) {
  ScopedEnv mode("FAKE_WORKER_MODE", "normal");
  fresh_worker_answers();
  const Resources before = resources_settled();
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) {
    auto worker = spawn_worker(testkit::fake_worker_path(), false, limits_with_call(10s));
    ASSERT_TRUE(worker) << "cycle " << i << ": " << fmt_worker_error(worker.error());
    if (i % 2 == 0) {
      terminate_worker_process(worker->pid());
    } else {
      ::kill(worker->pid(), SIGKILL);
    }
  }
  EXPECT_TRUE(no_child_left());
  const Resources after = resources_settled(before);
  EXPECT_LE(after.fds, before.fds) << "descriptors left behind";
  EXPECT_LE(after.threads, before.threads) << "threads left behind";
  std::printf("%d spawn and kill cycles, %zu descriptors and %zu threads before and after\n", kCycles, after.fds,
              after.threads);
}

}  // namespace
}  // namespace vocarin::supervisor
