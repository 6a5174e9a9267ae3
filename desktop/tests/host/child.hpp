// A child process with pipes on its standard input, output and error, for
// tests that drive a program line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace desktop_test {

class Child {
 public:
  // argv[0] is a path; env entries "NAME=VALUE" are added to (or replace
  // entries of) this process's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();  // SIGTERM (then SIGKILL) and reap when still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line);
  void close_input();
  // Reads standard output until a line starting with prefix arrives;
  // nothing when the time runs out or the output ends first.
  std::optional<std::string> line_starting(const std::string& prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every output line read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  // Waits for the end; the exit code, or -1 on a signal or time-out.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void signal(int sig);
  // Everything the child wrote to standard error so far.
  std::string error_output();

 private:
  bool read_more(int fd, std::string& buffer, std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buffer_;
  std::vector<std::string> lines_;
  std::optional<int> code_;
};

}  // namespace desktop_test
