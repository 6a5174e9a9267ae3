/*
 * Runs a worker as a child process, with pipes on its stdin and stdout and a file for its stderr.
 * The constructor spawns it, send and receive pass frames, exchange does one round trip, and wait
 * reaps the child and remembers its exit code. receive and read_all_stdout consume the same pipe,
 * so bytes taken by one are gone for the other.
 */
#include "worker/worker_runner.hpp"

#include "engine/worker_environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testkit {

namespace {
// Together with the process id this keeps stderr files apart, both within one test program and
// between parallel ones.
int g_counter = 0;
}

// With SIGPIPE ignored, for the whole test process, writing to a dead worker fails with an error
// instead of ending the tests.
WorkerProcess::WorkerProcess(WorkerOptions options) {
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding a write end of its
  // own stdin, it would never see end of file. The dup2 copies on 0 and 1 stay open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  stderr_path_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/worker-stderr-" +
                 std::to_string(::getpid()) + "-" + std::to_string(++g_counter);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  if (options.stdout_closed)
    posix_spawn_file_actions_addclose(&actions, 1);
  else
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  // As the supervisor starts it.
  for (const auto& [name, value] : vocarin::worker::openmp_environment()) env_strings.push_back(name + "=" + value);
  for (auto& extra : options.env) env_strings.push_back(extra);
  // Pointers are taken only when env_strings is complete, since growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : options.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The child's ends are closed by now, so reads on out_ end once the worker's side is closed.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  reader_.emplace(out_);
}

WorkerProcess::~WorkerProcess() {
  // A known exit code means the child was reaped and its pid may belong to another process, so it
  // must not be killed.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (!stderr_path_.empty()) ::unlink(stderr_path_.c_str());
}

bool WorkerProcess::send(const vocarin::protocol::Request& request, std::span<const float> samples) {
  auto frame = vocarin::protocol::encode_request_frame(request, samples);
  return frame && send_bytes(*frame);
}

bool WorkerProcess::send_bytes(std::span<const std::uint8_t> bytes) {
  return in_ >= 0 && vocarin::protocol::write_all_fd(in_, bytes).has_value();
}

vocarin::protocol::FrameRead<vocarin::protocol::Response> WorkerProcess::receive() {
  return vocarin::protocol::read_response_frame(*reader_);
}

void WorkerProcess::close_stdin() {
  if (in_ >= 0) ::close(in_);
  // Later sends then return false, and the destructor does not close the descriptor twice.
  in_ = -1;
}

// Leaves the pipe without a reader, so the worker's next write to stdout fails.
void WorkerProcess::close_stdout() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::string WorkerProcess::read_all_stdout() {
  std::string out;
  char buf[4096];
  // Blocks until the worker's stdout is closed; a read error also ends the loop and keeps what
  // came before.
  while (out_ >= 0) {
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

int WorkerProcess::wait() {
  if (exit_code_) return *exit_code_;
  if (pid_ <= 0) return -1;
  int status = 0;
  // Tries again when a signal interrupts the wait.
  while (::waitpid(pid_, &status, 0) < 0) {
  }
  // Death by a signal is reported as shells do: SIGKILL, 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *exit_code_;
}

std::optional<vocarin::protocol::Response> exchange(WorkerProcess& worker, const vocarin::protocol::Request& request,
                                                    std::span<const float> samples) {
  // A failed send is recorded as a test failure, but the read still follows.
  EXPECT_TRUE(worker.send(request, samples));
  auto frame = worker.receive();
  if (!frame || !frame->has_value()) return std::nullopt;
  return (*frame)->message;
}

// Reads the file afresh on each call; the text is sure to be complete only after wait.
std::string WorkerProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace testkit
