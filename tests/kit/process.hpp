// Small process helpers for tests: run a command and wait, or keep a child
// running for the length of a test. Commands are argv vectors, never a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// Runs argv to completion; returns its exit code, or -1 when it could not be
// started or died from a signal. Standard output is appended to *out if given.
int run_command(const std::vector<std::string>& argv, std::string* out = nullptr);

// A child process ended (SIGTERM, then SIGKILL) when the object goes away.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child to end; returns its exit code (-1 on a signal).
  int wait();
  void stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace testkit
