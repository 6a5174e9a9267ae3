/*
 * Starts an Xvfb for one test, proves that it is usable and stops it with the object. The
 * constructor spawns the server, reads the display number it picked from a pipe, then connects as
 * a client and compares the screen size. pid_ and name_ are set together, after both steps have
 * passed, and a server that fails either step is stopped before the next attempt. The remaining
 * methods build on name_, handing it to programs as DISPLAY.
 */
#include "kit/desktop/private_display.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kit/process.hpp"

extern char** environ;

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Reads the display number Xvfb writes once it accepts connections.
std::string read_display_number(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  // The number may arrive in pieces, such as "1" and then "02\n". Stopping before the newline
  // could take display 1 for 102.
  while (got.find('\n') == std::string::npos) {
    // Worked out anew each round, so interrupted polls and partial reads do not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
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

void stop_server(pid_t pid) {
  // kill() with 0 or -1 would signal the caller's own process group or every process it may reach,
  // so an unset pid_ has to stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  // 200 rounds of 10 ms give the server about 2 seconds to end by itself. After that SIGKILL and a
  // blocking waitpid make sure no zombie is left.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

bool alive(pid_t pid) {
  int status = 0;
  // waitpid with WNOHANG gives 0 while the child still runs, and its pid or -1 otherwise. This
  // works for children of this process alone.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// Whether a client gets through to the server on `name` and finds the screen
// this display asked for: a number another server also answers on would
// show some other screen, or none.
bool answers(const std::string& name, int width, int height, pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  do {
    if (Display* dpy = XOpenDisplay(name.c_str())) {
      // A wrong size ends the wait at once instead of being retried: some server did answer, and
      // its screen will not turn into ours.
      const bool ours = DisplayWidth(dpy, DefaultScreen(dpy)) == width && DisplayHeight(dpy, DefaultScreen(dpy)) == height;
      XCloseDisplay(dpy);
      return ours;
    }
    if (!alive(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < until);
  return false;
}

std::string tail_of(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  if (text.size() > 2000) text = "…" + text.substr(text.size() - 2000);
  return text;
}

}  // namespace

PrivateDisplay::PrivateDisplay(const std::string& geometry) {
  int width = 0, height = 0, depth = 0;
  // "1280x800" fills two of the three fields and is refused. The depth is read for this check
  // alone; answers() compares width and height.
  if (std::sscanf(geometry.c_str(), "%dx%dx%d", &width, &height, &depth) != 3) {
    error_ = "bad geometry " + geometry;
    return;
  }
  char folder[] = "/tmp/private-display.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    error_ = "no folder for the server's log";
    return;
  }
  const std::filesystem::path log = std::filesystem::path(folder) / "xvfb.log";
  // A further attempt follows a server that started but did not prove itself. A failed pipe or
  // spawn leaves the loop at once.
  for (int attempt = 1; attempt <= 3 && name_.empty(); ++attempt) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = "no pipe";
      break;
    }
    // The writing end goes to Xvfb as descriptor 3, without close-on-exec.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const char* argv[] = {"Xvfb",       "-displayfd", "3",   "-screen", "0", geometry.c_str(), "-nolisten",
                          "tcp",        "-noreset",   nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    // The parent's copy of the writing end is closed right after this. While it stayed open, the
    // death of Xvfb would not show as end of file, and the read below would sit out its 20
    // seconds.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      error_ = "Xvfb could not be started";
      break;
    }
    const std::string number = read_display_number(fds[0], std::chrono::seconds(20));
    ::close(fds[0]);
    if (!number.empty() && answers(":" + number, width, height, pid, std::chrono::seconds(10))) {
      pid_ = pid;
      name_ = ":" + number;
      break;
    }
    stop_server(pid);
    // The text stays in error_ when a later attempt succeeds, so success is judged by ok() and not
    // by an empty error().
    error_ = (number.empty() ? "Xvfb gave no display number" : "the server on :" + number + " did not answer as ours") +
             std::string(" (") + std::to_string(attempt) + " tries); it printed:\n" + tail_of(log);
  }
  std::error_code ignored;
  // The log has been copied into error_ by now. A running Xvfb keeps writing to its open
  // descriptor after the name is gone.
  std::filesystem::remove_all(folder, ignored);
}

PrivateDisplay::~PrivateDisplay() { stop_server(pid_); }

std::vector<std::string> PrivateDisplay::env() const { return {"DISPLAY=" + name_}; }

int PrivateDisplay::run(const std::vector<std::string>& argv, std::string* out) const {
  // Going through env sets DISPLAY for the command alone and leaves the test's own environment as
  // it was.
  std::vector<std::string> with{"env", "DISPLAY=" + name_};
  with.insert(with.end(), argv.begin(), argv.end());
  return run_command(with, out);
}

bool PrivateDisplay::screenshot(const std::string& name) const {
  const char* folder = std::getenv("VOCARIN_SCREENSHOT_DIR");
  // Unset and empty both count as success, so a test can assert on the result whether or not
  // screenshots are wanted.
  if (folder == nullptr || *folder == '\0') return true;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return run({VOCARIN_SCREENSHOT_TOOL, (std::filesystem::path(folder) / name).string()}) == 0;
}

}  // namespace testkit
