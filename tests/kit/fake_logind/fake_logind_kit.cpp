/*
 * Starts two child processes for a test, a private dbus-daemon and then fake-logind connected to
 * it, and drives the second over pipes. The constructor goes in strict order, since fake-logind
 * needs the address the daemon prints; the first failure sets the error text and ends the setup.
 * After that each command is one line written and one reply line read. The destructor ends both
 * children and removes the socket folder.
 */
#include "fake_logind/fake_logind_kit.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace testkit {
namespace {

// Starts argv with its standard input and output on pipes (either may be
// left out); extra environment entries are added to the child's.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* in, int* out) {
  int to_child[2] = {-1, -1}, from_child[2] = {-1, -1};
  if ((in != nullptr && pipe(to_child) != 0) || (out != nullptr && pipe(from_child) != 0)) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (in != nullptr) dup2(to_child[0], STDIN_FILENO);
    if (out != nullptr) dup2(from_child[1], STDOUT_FILENO);
    // Without this the child would hold the write end of its own input pipe and never see end of
    // file on it.
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]})
      if (fd >= 0) close(fd);
    for (const auto& entry : env) putenv(const_cast<char*>(entry.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when exec fails; the parent then reads end of file instead of a first line.
    _exit(127);
  }
  if (in != nullptr) {
    close(to_child[0]);
    *in = to_child[1];
  }
  if (out != nullptr) {
    close(from_child[1]);
    *out = from_child[0];
  }
  return pid;
}

void end(pid_t pid) {
  // kill() with 0 or -1 would signal a whole group of processes, not one child.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace

FakeLogind::FakeLogind(Options options) {
  char tmpl[] = "/tmp/fake-logind-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    error_ = "cannot make a folder";
    return;
  }
  dir_ = tmpl;
  bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:path=" + dir_ + "/bus"},
                   {}, nullptr, &bus_out_);
  address_ = bus_pid_ > 0 ? read_line(bus_out_) : "";
  if (address_.empty()) {
    error_ = "the private bus did not start";
    return;
  }
  std::vector<std::string> argv{FAKE_LOGIND_BINARY};
  if (!options.session) argv.push_back("--no-session");
  logind_pid_ = spawn(argv, {"DBUS_SYSTEM_BUS_ADDRESS=" + address_}, &logind_in_, &logind_out_);
  if (logind_pid_ <= 0 || read_line(logind_out_) != "ready") error_ = "fake-logind did not start";
}

FakeLogind::~FakeLogind() {
  for (int fd : {bus_out_, logind_in_, logind_out_})
    if (fd >= 0) close(fd);
  end(logind_pid_);
  end(bus_pid_);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool FakeLogind::send(const std::string& command) {
  if (logind_in_ < 0) return false;
  const std::string line = command + "\n";
  if (write(logind_in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  // Reading one reply per command keeps the two sides in step; "error", end of file or a timeout
  // gives false.
  return read_line(logind_out_) == "ok";
}

// One line, waiting at most 10 s for it: a child that hangs fails the test
// instead of stalling it.
std::string FakeLogind::read_line(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return "";
    char c;
    // Single-byte reads leave whatever follows the newline in the pipe for the next call.
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
}

}  // namespace testkit
