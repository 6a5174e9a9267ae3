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

#include <algorithm>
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

// Standard input is the null device here, so a test that needs to write to the script has to set
// Pipe itself.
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

// Waits without a bound and folds a failed wait into the same string, so one comparison covers
// both and a mismatch prints the system's text.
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
  // Checks once more after the last sleep, so a condition that came true during it still counts.
  return condition();
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie passes too, so this
// alone does not prove that the process still runs.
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
    // take_stdin moves the descriptor into a temporary that closes it at the end of this
    // statement. With a pipe, the worker's input therefore ends here, and a second take returns an
    // empty UniqueFd.
    EXPECT_EQ(child->take_stdin().operator bool(), c.stdin_mode == StdinMode::Pipe);
    child->take_stdin().reset();  // the end of its input ends it
    EXPECT_EQ(status_text(*child), "exit code: 0");

    const auto starts = report.starts();
    ASSERT_EQ(starts.size(), 1u);
    const auto& s = starts[0];
    // "two words" must arrive as one element, which shows that the arguments are passed on without
    // being split at spaces.
    EXPECT_EQ(s["argv"], nlohmann::json({testkit::fake_worker_path(), "--transcribe-worker", "two words"}));
    EXPECT_EQ(s["env"]["DISABLE_RTSS_LAYER"], c.env.empty() ? nlohmann::json(nullptr) : nlohmann::json("1"));
    EXPECT_EQ(s["nice"], own_nice() + (c.lower_priority ? 5 : 0));
    // The list is compared whole, so a descriptor inherited from the test program would show up as
    // an extra number.
    EXPECT_EQ(s["fds"], nlohmann::json({0, 1, 2}));
    EXPECT_EQ(s["stderr"], "/dev/null");
    if (c.stdin_mode == StdinMode::Null)
      EXPECT_EQ(s["stdin"], "/dev/null");
    else
      EXPECT_TRUE(s["stdin"].get<std::string>().starts_with("pipe:")) << s["stdin"];
  }
}

// A pipe reports end of input only when every copy of its write end is closed. Had the second
// child inherited the first one's write end, closing ours would leave the first waiting for input.
TEST(ProcessSpawn, ASecondChildInheritsNoPipeOfTheFirst) {
  testkit::FakeWorkerReport report;
  auto first = spawn(fake_worker());
  ASSERT_TRUE(first) << first.error();
  auto first_in = first->take_stdin();
  auto second = spawn(fake_worker());
  ASSERT_TRUE(second) << second.error();
  auto second_in = second->take_stdin();

  first_in.reset();
  // The bound turns a leaked write end into a failed assertion instead of a test that hangs.
  auto ended = first->wait_for(5s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->has_value()) << "the first child did not see the end of its input";
  EXPECT_EQ(exit_status_text(**ended), "exit code: 0");
  // The second child's input is still open, so it must still run; only the first was ended by
  // closing a pipe.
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
  // The content would make a valid script, but mode 0644 has no execute bit, so the start fails on
  // permission, for root as well.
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
  // shell() fixes the program to /bin/sh, so the first two rows get theirs here, by index.
  // Reordering the table means changing these indices.
  cases[0].options.program = "/nonexistent/vocarin-worker";
  cases[1].options.program = not_executable;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.options);
    // One field holds either kind of expectation: a start that succeeds where an error was
    // expected fails below, because its exit status text differs from the error text.
    if (!child) {
      EXPECT_EQ(child.error(), c.expected);
      continue;
    }
    EXPECT_EQ(status_text(*child), c.expected);
  }
  ::unlink(not_executable.c_str());
}

// Waiting for the exit first ensures that the child's read end is gone before the write. The write
// can return EPIPE only because spawn has ignored SIGPIPE; otherwise the signal would end the test
// program.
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

// exec replaces the shell with sleep under the same pid, so the kill hits sleep itself and leaves
// no orphan behind. A bounded wait that runs out does not reap, hence the child is still
// registered after it.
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
  // kill returns once the signal is sent and the death may follow a moment later, so the state is
  // polled.
  EXPECT_TRUE(eventually([&] { return child->has_exited(); }));
  // Not reaped by the check: the pid is still our registered child.
  EXPECT_TRUE(is_registered_child(child->pid()));
  EXPECT_EQ(status_text(*child), "signal: 9 (SIGKILL)");
  EXPECT_TRUE(child->has_exited());
  EXPECT_TRUE(Child().has_exited());
}

TEST(ProcessWait, ADroppedChildKeepsRunningAndIsReapedWhenItEnds) {
  // Copied out because the Child is dropped at the end of the block, which hands the running
  // process to the background reaper.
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
  // waitpid would return 0 for a child still running and the pid for a zombie; -1 with ECHILD
  // means that it has already been reaped.
  EXPECT_EQ(::waitpid(pid, &raw, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The outside process is a child of this program too, so waitpid works on it, but it was not
// started by spawn and is therefore not in the registry.
TEST(ProcessTerminate, KillsOnlyRegisteredLiveChildren) {
  testkit::ChildProcess outside({"sleep", "30"});
  ASSERT_TRUE(outside.running());
  terminate_registered_child(outside.pid());
  // Gives a wrongly sent SIGKILL time to take effect before the check.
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

// A file that cannot be opened yields an empty string. Binary mode and the stream copy keep the
// NUL bytes that separate arguments in cmdline.
std::string proc_text(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessDetached, NewSessionNullStreamsNoDescriptorsOfOursAndNoRegistryEntry) {
  // A descriptor that a careless start would pass on.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  // Below 3 it would pass for a standard stream. It is opened without O_CLOEXEC, so a plain exec
  // would keep it.
  ASSERT_GE(leaked, 3);
  // An ignored and a blocked signal, which an exec would pass on.
  struct sigaction ignore{}, old_action{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ignore, &old_action);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
  // The signal state and the descriptor are put back before the first assertion on the result,
  // since a failing ASSERT returns at once and would leave them to later tests.
  auto pid = spawn_detached("/bin/sleep", {"30"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_action, nullptr);
  ::close(leaked);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_FALSE(is_registered_child(*pid));
  // The exec has happened or is under way: the command line becomes sleep's.
  std::string cmdline;
  for (int i = 0; i < 200 && cmdline.empty(); ++i) {
    cmdline = proc_text(*pid, "cmdline");
    if (cmdline.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The length 14 is 10 + 1 + 2 + 1 and keeps the embedded NULs. The literal is split because
  // "\030" would be read as one octal escape.
  EXPECT_EQ(cmdline, std::string("/bin/sleep\0" "30\0", 14));
  const std::string stat = proc_text(*pid, "stat");
  // The command name in parentheses may itself contain spaces or a parenthesis, so parsing starts
  // two characters after the last one, at the state field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(*pid));  // leads a session of its own
  // The loader holds a library open for a moment; one of ours would stay.
  std::vector<std::string> fds;
  eventually([&] {
    fds.clear();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd", ec))
      fds.push_back(e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string());
    std::ranges::sort(fds);
    return fds.size() == 3;
  });
  EXPECT_EQ(fds, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"}));
  const std::string status = proc_text(*pid, "status");
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  // Signal n is bit n - 1 of this hexadecimal mask; the 8 skips "SigIgn:" and its tab, and 16
  // digits follow.
  const auto ignored = std::stoull(status.substr(status.find("SigIgn:\t") + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << status;
  ::kill(*pid, SIGKILL);
  int raw = 0;
  // With no registry entry nothing else reaps this child, so the test does.
  EXPECT_EQ(::waitpid(*pid, &raw, 0), *pid);
}

TEST(ProcessDetached, AProgramThatCannotRunFailsWithTheSystemText) {
  const auto file = std::filesystem::temp_directory_path() / ("not-a-program-" + std::to_string(::getpid()));
  {
    // The block closes the file before the start; Linux refuses to execute a file still open for
    // writing, with a different error.
    std::ofstream out(file, std::ios::binary);
    out << std::string("\x01\x02\x03 plain bytes", 15);
  }
  // With execute permission the start gets past the access check and fails on the content instead.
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
