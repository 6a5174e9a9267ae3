// Child processes: start a program with its standard streams on pipes or the
// null device, a lower priority and extra environment variables; poll, wait
// (also with a bound) and kill it.
//
// Every child started here is kept in a registry of live children (pid and
// pidfd) until it is reaped. Reaping removes the entry under the registry's
// lock, so a pid found there always names our own unreaped child and never
// a process that later got the same number. Killing by pid goes through
// that registry only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

// A file descriptor that is closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// "{text} (os error {code})", the form of every system error here.
std::string os_error_text(int error_number);

enum class StdinMode { Pipe, Null };

struct SpawnOptions {
  std::filesystem::path program;  // run as given (no search) and passed as argv[0]
  std::vector<std::string> args;
  // Added to the inherited environment; a name already there takes this value.
  std::vector<std::pair<std::string, std::string>> env;
  StdinMode stdin_mode = StdinMode::Pipe;
  // Standard output is always a pipe and standard error the null device.
  // Lower priority: the nice value 5 above the caller's.
  bool lower_priority = true;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;    // the exit code when not signaled
  int signal = 0;  // the signal number when signaled
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 2", or "signal: 11 (SIGSEGV)" for a death by signal.
std::string exit_status_text(const ExitStatus& status);

namespace detail {
struct ChildState;
}

// One started child. Move-only. Dropping a child that has not been reaped
// does not end it: it is handed to the background reaper, which reaps it
// when it ends (as closing a process handle leaves the process running).
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  explicit operator bool() const { return state_ != nullptr; }
  pid_t pid() const;

  // The parent's ends of the pipes; empty once taken (or for a null stdin).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }

  // The status when the child has ended (it is reaped then), none while it
  // runs.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // True once the child has ended (or this holds none), without reaping
  // it: a zero-timeout poll of its pidfd, so a killed child that nobody
  // has waited for yet already counts as ended.
  bool has_exited() const;
  // Waits for the end without a bound.
  std::expected<ExitStatus, std::string> wait();
  // Waits at most `limit`; none when it still runs then.
  std::expected<std::optional<ExitStatus>, std::string> wait_for(std::chrono::nanoseconds limit);
  // SIGKILL (it stands for "terminate with exit code 1"). A child that has
  // already ended counts as killed.
  std::expected<void, std::string> kill();
  // Lets the background reaper reap the child whenever it ends; this
  // object still reads its status afterwards.
  void reap_in_background();

 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions& options);
  std::shared_ptr<detail::ChildState> state_;
  UniqueFd stdin_;
  UniqueFd stdout_;
};

// Starts the program. A program that cannot be run (missing, not
// executable) fails here with the system's text, for example "No such file
// or directory (os error 2)".
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Starts a program that is to outlive this process (an installer): in a
// session of its own, with default signal dispositions and an empty signal
// mask, its standard streams on the null device, no other descriptor of
// ours, and the environment inherited. It is not entered in the registry
// of live children: nothing here waits for it or kills it. A program that
// cannot be run fails with the system's text, e.g. "Exec format error (os
// error 8)" for bytes that are no program. Returns its pid.
std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args);

// Sends SIGKILL to the child with this pid when it is one of our
// registered, unreaped children; any other pid is left alone, silently.
void terminate_registered_child(pid_t pid);

// True while the pid names a registered, unreaped child.
bool is_registered_child(pid_t pid);
// Every registered, unreaped child (in no particular order).
std::vector<pid_t> registered_children();

// Ignores SIGPIPE process-wide (once), so a write to a dead child fails with
// EPIPE instead of ending the program. `spawn` calls it.
void ignore_sigpipe();

}  // namespace platform::process
