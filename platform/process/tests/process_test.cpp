// The process layer against real processes: the fake worker reports how it
// was started; sh and sleep give exit codes, signals and foreign pids.
#include "platform/process/process.hpp"

#include "fake_worker/fake_worker_report.hpp"
#include "kit/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::process {
namespace {

using namespace std::chrono_literals;

SpawnOptions fake_worker(std::vector<std::string> args = {"--transcribe-worker"}) {
  SpawnOptions o;
  o.program = testkit::fake_worker_path();
  o.args = std::move(args);
  return o;
}

SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  o.stdin_mode = StdinMode::Null;
  return o;
}

int own_nice() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, 0);
}

std::string status_text(Child& child) {
  auto s = child.wait();
  return s ? exit_status_text(*s) : s.error();
}

// Until the condition holds or about 5 s pass.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ProcessSpawn, StartsTheChildAsAsked) {
  struct Case {
    const char* name;
    StdinMode stdin_mode;
    bool lower_priority;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const Case cases[] = {
      {"pipe, lower priority, one variable", StdinMode::Pipe, true, {{"DISABLE_RTSS_LAYER", "1"}}},
      {"null input, normal priority, no variable", StdinMode::Null, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeWorkerReport report;
    auto o = fake_worker({"--transcribe-worker", "two words"});
    o.stdin_mode = c.stdin_mode;
    o.lower_priority = c.lower_priority;
    o.env = c.env;
    auto child = spawn(o);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->take_stdin().operator bool(), c.stdin_mode == StdinMode::Pipe);
    child->take_stdin().reset();  // the end of its input ends it
    EXPECT_EQ(status_text(*child), "exit code: 0");

    const auto starts = report.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& s = starts[0];
    EXPECT_EQ(s["argv"], nlohmann::json({testkit::fake_worker_path(), "--transcribe-worker", "two words"}));
    EXPECT_EQ(s["env"]["DISABLE_RTSS_LAYER"], c.env.empty() ? nlohmann::json(nullptr) : nlohmann::json("1"));
    EXPECT_EQ(s["nice"], own_nice() + (c.lower_priority ? 5 : 0));
    EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(s["stderr"], "/dev/null");
    if (c.stdin_mode == StdinMode::Null)
      EXPECT_EQ(s["stdin"], "/dev/null");
    else
      EXPECT_TRUE(s["stdin"].get<std::string>().starts_with("pipe:")) << s["stdin"];
  }
}

TEST(ProcessSpawn, ASecondChildInheritsNoPipeOfTheFirst) {
  testkit::FakeWorkerReport report;
  auto first = spawn(fake_worker());
  ASSERT_TRUE(first) << first.error();
  auto first_in = first->take_stdin();
  auto second = spawn(fake_worker());
  ASSERT_TRUE(second) << second.error();
  auto second_in = second->take_stdin();

  first_in.reset();
  auto ended = first->wait_for(5s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->has_value()) << "the first child did not see the end of its input";
  EXPECT_EQ(exit_status_text(**ended), "exit code: 0");
  auto running = second->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());

  second_in.reset();
  EXPECT_EQ(status_text(*second), "exit code: 0");
  const auto starts = report.starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& s : starts) EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
}

TEST(ProcessSpawn, FailuresAndExitStatuses) {
  const std::string not_executable = ::testing::TempDir() + "/process_test_plain_file";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);

  auto crashing = fake_worker({"--transcribe-worker", "--list-devices"});
  crashing.env = {{"FAKE_WORKER_MODE", "scan_crash"}};
  struct Case {
    const char* name;
    SpawnOptions options;
    std::string expected;  // the spawn error, or the exit status text
  };
  Case cases[] = {
      {"missing program", shell(""), "No such file or directory (os error 2)"},
      {"not executable", shell(""), "Permission denied (os error 13)"},
      {"exit 2", shell("exit 2"), "exit code: 2"},
      {"crash", crashing, "signal: 11 (SIGSEGV)"},
      {"killed", shell("kill -KILL $$"), "signal: 9 (SIGKILL)"},
  };
  cases[0].options.program = "/nonexistent/vocarin-worker";
  cases[1].options.program = not_executable;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.options);
    if (!child) {
      EXPECT_EQ(child.error(), c.expected);
      continue;
    }
    EXPECT_EQ(status_text(*child), c.expected);
  }
  ::unlink(not_executable.c_str());
}

TEST(ProcessSpawn, AWriteToADeadChildFailsWithBrokenPipe) {
  auto o = shell("exit 0");
  o.stdin_mode = StdinMode::Pipe;
  auto child = spawn(o);
  ASSERT_TRUE(child) << child.error();
  auto in = child->take_stdin();
  ASSERT_EQ(status_text(*child), "exit code: 0");
  const char byte = 'x';
  EXPECT_EQ(::write(in.get(), &byte, 1), -1);
  EXPECT_EQ(os_error_text(errno), "Broken pipe (os error 32)");
}

TEST(ProcessWait, BoundedWaitAndKill) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  auto early = child->wait_for(20ms);
  ASSERT_TRUE(early) << early.error();
  EXPECT_FALSE(early->has_value());
  EXPECT_TRUE(is_registered_child(child->pid()));
  ASSERT_TRUE(child->kill());
  EXPECT_EQ(status_text(*child), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(is_registered_child(child->pid()));
  // Killing and waiting again after the reap changes nothing.
  EXPECT_TRUE(child->kill());
  EXPECT_EQ(status_text(*child), "signal: 9 (SIGKILL)");
}

TEST(ProcessWait, HasExitedSeesAKilledChildBeforeItIsReaped) {
  auto child = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->has_exited());
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(eventually([&] { return child->has_exited(); }));
  // Not reaped by the check: the pid is still our registered child.
  EXPECT_TRUE(is_registered_child(child->pid()));
  EXPECT_EQ(status_text(*child), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->has_exited());
  EXPECT_TRUE(Child().has_exited());
}

TEST(ProcessWait, ADroppedChildKeepsRunningAndIsReapedWhenItEnds) {
  pid_t pid;
  {
    auto child = spawn(shell("exec sleep 1"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
  }
  EXPECT_TRUE(alive(pid));
  EXPECT_TRUE(is_registered_child(pid));
  EXPECT_TRUE(eventually([&] { return !is_registered_child(pid); }));
  // Reaped, so no zombie is left.
  int raw;
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTerminate, KillsOnlyRegisteredLiveChildren) {
  testkit::ChildProcess outside({"sleep", "30"});
  ASSERT_TRUE(outside.running());
  terminate_registered_child(outside.pid());
  std::this_thread::sleep_for(50ms);
  int raw;
  EXPECT_EQ(::waitpid(outside.pid(), &raw, WNOHANG), 0) << "a process we did not register was signalled";

  auto ours = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(ours) << ours.error();
  terminate_registered_child(ours->pid());
  EXPECT_EQ(status_text(*ours), "signal: 9 (SIGKILL)");

  auto reaped = spawn(shell("exit 3"));
  ASSERT_TRUE(reaped) << reaped.error();
  ASSERT_EQ(status_text(*reaped), "exit code: 3");
  terminate_registered_child(reaped->pid());  // not ours any more: nothing happens
  EXPECT_EQ(status_text(*reaped), "exit code: 3");
  EXPECT_EQ(::waitpid(outside.pid(), &raw, WNOHANG), 0);
}

TEST(ProcessDetached, NewSessionNullStreamsNoDescriptorsOfOursAndNoRegistryEntry) {
  const auto folder = std::filesystem::temp_directory_path() / ("detached-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const auto report = folder / "report";
  // A descriptor that a careless start would pass on.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string script =
      "cut -d' ' -f6 /proc/$$/stat > '" + report.string() + ".sid'; "
      "ls /proc/$$/fd > '" + report.string() + ".fds'; "
      "for f in 0 1 2; do readlink /proc/$$/fd/$f; done > '" + report.string() + ".streams'; "
      "grep SigBlk /proc/$$/status > '" + report.string() + ".mask'; "
      "echo \"$1\" > '" + report.string() + "'";
  auto pid = spawn_detached("/bin/sh", {"-c", script, "sh", "an argument"});
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_FALSE(is_registered_child(*pid));
  int raw = 0;
  ASSERT_EQ(::waitpid(*pid, &raw, 0), *pid);
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
  auto read = [&](const std::string& suffix) {
    std::ifstream in(report.string() + suffix);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(read(""), "an argument\n");
  EXPECT_EQ(read(".sid"), std::to_string(*pid) + "\n");  // leads a session of its own
  EXPECT_EQ(read(".fds"), "0\n1\n2\n");
  EXPECT_EQ(read(".streams"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(read(".mask"), "SigBlk:\t0000000000000000\n");
  std::filesystem::remove_all(folder);
}

TEST(ProcessDetached, AProgramThatCannotRunFailsWithTheSystemText) {
  const auto file = std::filesystem::temp_directory_path() / ("not-a-program-" + std::to_string(::getpid()));
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string("\x01\x02\x03 plain bytes", 15);
  }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  auto garbage = spawn_detached(file, {});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "Exec format error (os error 8)");
  std::filesystem::remove(file);
  auto missing = spawn_detached(file, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace platform::process
