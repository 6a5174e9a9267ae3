// Runs a recognition worker process for tests: its standard input and
// output on pipes (or standard output closed), standard error in a file,
// frames written and read with the protocol's codec, and its exit code.
#pragma once

#include "engine/protocol/frame.hpp"

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace testkit {

struct WorkerOptions {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "NAME=value" added to the test's environment
  bool stdout_closed = false;    // start the worker with descriptor 1 closed
};

class WorkerProcess {
 public:
  explicit WorkerProcess(WorkerOptions options);
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool send(const vocarin::protocol::Request& request, std::span<const float> samples = {});
  bool send_bytes(std::span<const std::uint8_t> bytes);
  // The next response, none at the end of the worker's output; an error
  // text for a broken frame.
  vocarin::protocol::FrameRead<vocarin::protocol::Response> receive();

  void close_stdin();
  void close_stdout();
  std::string read_all_stdout();

  // Waits for the end; the exit code, or 128 + the signal number.
  int wait();
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string stderr_path_;
  std::optional<vocarin::protocol::FdReader> reader_;
  std::optional<int> exit_code_;
};

// Sends one request and reads its answer: none when the worker ended or
// sent a broken frame (a failed send is a test failure).
std::optional<vocarin::protocol::Response> exchange(WorkerProcess& worker, const vocarin::protocol::Request& request,
                                                    std::span<const float> samples = {});

#ifdef VOCARIN_EXE
// The program's own worker role, in the test binaries that name the
// program's executable.
inline WorkerOptions real_worker_options() {
  WorkerOptions o;
  o.argv = {VOCARIN_EXE, "--transcribe-worker"};
  return o;
}
#endif

}  // namespace testkit
