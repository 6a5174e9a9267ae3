/*
 * Runs a program under test as a child process and talks to it line by line. The constructor
 * connects pipes to its input and output and an unlinked temporary file to its standard error,
 * then spawns it; pid_ stays at -1 when that fails. Answers travel from the pipe through read_more
 * into out_buffer_, where line_starting cuts them into lines. The exit status goes into code_ once
 * the child is reaped, and the destructor and signal check it before using the pid.
 */
#include "child.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace desktop_test {

using Clock = std::chrono::steady_clock;

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Writing to a child that has gone then returns an error to send instead of ending the test
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Keyed by name with the whole entry as the value, so a later entry replaces an earlier one:
    // DISPLAY=:1 in env wins over an inherited DISPLAY=:0.
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> env_list;
  for (auto& [k, v] : vars) env_list.push_back(v);
  std::vector<char*> envp, args;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) return;
  // Standard error goes to a file, so a chatty child never blocks on it.
  char name[] = "/tmp/desktop-test-stderr.XXXXXX";
  err_ = mkostemp(name, O_CLOEXEC);
  if (err_ < 0) return;
  unlink(name);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 0, 1 and 2 lose the close-on-exec flag, so the child keeps them but not the
  // descriptors they came from.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_, 2);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  // While this process held the write end too, reading out_ would not see the end of output when
  // the child exits.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

Child::~Child() {
  if (pid_ > 0 && !code_) {
    // Asked first, so the child can end its own helpers (web processes).
    kill(pid_, SIGTERM);
    // -1 stands for a time-out and for death by a signal; a time-out leaves code_ empty, and that
    // case needs SIGKILL.
    if (wait(std::chrono::seconds(5)) == -1 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void Child::send(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void Child::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool Child::read_more(int fd, std::string& buffer, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd, POLLIN, 0};
  // A deadline 5 ms in the past gives left = -5, polled as 0, so output that is already waiting is
  // still read.
  if (poll(&p, 1, static_cast<int>(left < 0 ? 0 : left)) <= 0) return false;
  char chunk[4096];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> Child::line_starting(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    std::size_t eol;
    while ((eol = out_buffer_.find('\n')) != std::string::npos) {
      std::string line = out_buffer_.substr(0, eol);
      out_buffer_.erase(0, eol + 1);
      // Lines that don't match are consumed too: they stay in lines_, but a later call won't find
      // them.
      lines_.push_back(line);
      if (line.starts_with(prefix)) return line;
    }
    if (!read_more(out_, out_buffer_, deadline)) return std::nullopt;
  }
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (code_) return *code_;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return *code_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Child::signal(int sig) {
  if (pid_ > 0 && !code_) kill(pid_, sig);
}

std::string Child::error_output() {
  std::string text;
  char chunk[4096];
  ssize_t n;
  off_t at = 0;
  // The child's standard error shares this descriptor's file offset; pread leaves it alone, so the
  // child's next write still lands at the end.
  while ((n = pread(err_, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

}  // namespace desktop_test
