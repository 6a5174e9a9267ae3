#include "kit/desktop/private_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "kit/process.hpp"

extern char** environ;

namespace testkit {
namespace {

// Reads the display number Xvfb writes once it accepts connections.
std::string read_display_number(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buf[32];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // Xvfb ended
    got.append(buf, static_cast<std::size_t>(n));
  }
  got.resize(got.find('\n'));
  return got;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  // The writing end goes to Xvfb as descriptor 3, without close-on-exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset",
                        nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    error_ = "Xvfb could not be started";
    return;
  }
  pid_ = pid;
  const std::string number = read_display_number(fds[0], std::chrono::seconds(20));
  ::close(fds[0]);
  if (number.empty()) {
    error_ = "Xvfb gave no display number";
    return;
  }
  name_ = ":" + number;
}

PrivateDisplay::~PrivateDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    ::usleep(10000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

std::vector<std::string> PrivateDisplay::env() const { return {"DISPLAY=" + name_}; }

int PrivateDisplay::run(const std::vector<std::string>& argv, std::string* out) const {
  std::vector<std::string> with{"env", "DISPLAY=" + name_};
  with.insert(with.end(), argv.begin(), argv.end());
  return run_command(with, out);
}

bool PrivateDisplay::screenshot(const std::string& name) const {
  const char* folder = std::getenv("VOCARIN_SCREENSHOT_DIR");
  if (folder == nullptr || *folder == '\0') return true;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return run({VOCARIN_SCREENSHOT_TOOL, (std::filesystem::path(folder) / name).string()}) == 0;
}

}  // namespace testkit
