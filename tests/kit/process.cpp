/*
 * Starts programs with posix_spawnp and collects their exit codes. run_command does both in one
 * call, while ChildProcess holds a pid between them and owns it alone: a pid_ of -1 means there is
 * nothing to signal or wait for.
 */
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace testkit {
namespace {

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_code(pid_t pid) {
  int status = 0;
  // A signal handler may interrupt the wait, which is no reason to give up on the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int run_command(const std::vector<std::string>& argv, std::string* out) {
  int fds[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the child, except for the copy that dup2 makes as
  // its standard output.
  if (out != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(argv, out != nullptr ? fds[1] : -1);
  if (out != nullptr) {
    // The parent's write end must go first, or read would never report end of file. The pipe is
    // drained before waiting because a child blocked on a full pipe would never exit.
    close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
  }
  return pid > 0 ? wait_code(pid) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) : pid_(spawn(argv, -1)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  const int code = wait_code(pid_);
  pid_ = -1;
  return code;
}

void ChildProcess::stop() {
  // kill with 0 or -1 would signal a whole group of processes, so this guard must stay.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 50 polls of 20 ms give the child about one second to end by itself.
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  wait_code(pid_);
  pid_ = -1;
}

}  // namespace testkit
