/*
 * Starts xdg-open for an address or a folder through spawn_detached, and offers a fake that starts
 * nothing. Success means only that the child was started; its exit status is collected by a
 * detached thread and dropped. The fake keeps its recorded calls and its planned error under one
 * mutex, so a test may read them while other threads call it.
 */
#include "platform/shell/shell.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform::shell {

namespace {

class XdgShell : public Shell {
 public:
  std::expected<void, std::string> open_url(std::string_view url) override {
    return spawn_detached({"xdg-open", std::string(url)});
  }
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    return spawn_detached({"xdg-open", folder.string()});
  }
};

}  // namespace

std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the const_cast only suits the C
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and defaults set above take effect only through these flags. SETSID gives the child
  // its own session, away from the caller's controlling terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // The error number is the return value, not errno.
  const int code = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (code != 0) return std::unexpected(std::string(std::strerror(code)));
  // Without a wait the ended child would remain a zombie. The loop repeats only when a signal
  // interrupts waitpid.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

Shell& real_shell() {
  static XdgShell shell;
  return shell;
}

std::expected<void, std::string> FakeShell::open_url(std::string_view url) { return record({"url", std::string(url)}); }

std::expected<void, std::string> FakeShell::open_folder(const std::filesystem::path& folder) {
  return record({"folder", folder.string()});
}

std::expected<void, std::string> FakeShell::record(Call call) {
  std::lock_guard lock(mutex_);
  // Recorded before the error is looked at, so calls() also lists the calls that failed.
  calls_.push_back(std::move(call));
  if (error_) return std::unexpected(*error_);
  return {};
}

std::vector<FakeShell::Call> FakeShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeShell::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  error_ = std::move(error);
}

}  // namespace platform::shell
