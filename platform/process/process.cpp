#include "platform/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The header declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

extern char** environ;

namespace platform::process {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int error_number) {
  return std::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string exit_status_text(const ExitStatus& status) {
  if (!status.signaled) return std::format("exit code: {}", status.code);
  if (const char* name = sigabbrev_np(status.signal)) return std::format("signal: {} (SIG{})", status.signal, name);
  return std::format("signal: {}", status.signal);
}

namespace detail {

// One child as the registry knows it. `status` and `handed_off` are guarded
// by the registry's lock; the pidfd stays open for the life of this record
// so that a thread polling it never sees the number reused.
struct ChildState {
  ChildState(pid_t p, int fd) : pid(p), pidfd(fd) {}
  const pid_t pid;
  const UniqueFd pidfd;
  std::optional<ExitStatus> status;
  bool handed_off = false;
};

}  // namespace detail

namespace {

using detail::ChildState;

struct Registry {
  std::mutex mutex;
  std::unordered_map<pid_t, std::shared_ptr<ChildState>> live;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: reaper threads may outlive main
  return *r;
}

ExitStatus status_from_wait(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus{true, 0, WTERMSIG(raw)};
  return ExitStatus{false, WEXITSTATUS(raw), 0};
}

// With the registry locked: reaps the child when it has ended. True when it
// has (now or before); an error when its state cannot be read.
std::expected<bool, std::string> reap_locked(Registry& reg, ChildState& child) {
  if (child.status) return true;
  while (true) {
    int raw = 0;
    const pid_t r = ::waitpid(child.pid, &raw, WNOHANG);
    if (r == child.pid) {
      child.status = status_from_wait(raw);
      reg.live.erase(child.pid);
      return true;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    const int err = errno;
    // Someone else reaped it: the pid is no longer ours to signal.
    if (err == ECHILD) reg.live.erase(child.pid);
    return std::unexpected(os_error_text(err));
  }
}

std::expected<std::optional<ExitStatus>, std::string> poll_state(ChildState& child) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto ended = reap_locked(reg, child);
  if (!ended) return std::unexpected(ended.error());
  if (*ended) return child.status;
  return std::nullopt;
}

// Waits until the pidfd is readable (the child has ended) or the time is
// up; nullopt `limit` waits without a bound.
std::expected<void, std::string> wait_readable(const ChildState& child,
                                               std::optional<std::chrono::nanoseconds> limit) {
  pollfd p{child.pidfd.get(), POLLIN, 0};
  timespec ts{};
  if (limit) {
    const auto l = std::max(*limit, std::chrono::nanoseconds(0));
    ts.tv_sec = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(l).count());
    ts.tv_nsec = static_cast<long>((l - std::chrono::seconds(ts.tv_sec)).count());
  }
  if (::ppoll(&p, 1, limit ? &ts : nullptr, nullptr) < 0 && errno != EINTR)
    return std::unexpected(os_error_text(errno));
  return {};
}

// The background reaper: one thread, started on first use, that reaps the
// children handed to it as they end.
class Reaper {
 public:
  void add(std::shared_ptr<ChildState> child) {
    std::call_once(started_, [this] { start(); });
    if (wake_ < 0) return;  // no thread: the child stays registered, unreaped
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(child));
    }
    const std::uint64_t one = 1;
    while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  void start() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return;
    try {
      std::thread([this, fd] { run(fd); }).detach();
      wake_ = fd;
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }

  void run(int wake) {
    std::vector<std::shared_ptr<ChildState>> children;
    std::vector<pollfd> fds;
    while (true) {
      fds.assign(1, pollfd{wake, POLLIN, 0});
      for (const auto& c : children) fds.push_back(pollfd{c->pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::uint64_t count;
      while (::read(wake, &count, sizeof count) > 0) {
      }
      {
        std::lock_guard lock(mutex_);
        for (auto& c : incoming_) children.push_back(std::move(c));
        incoming_.clear();
      }
      auto& reg = registry();
      std::lock_guard lock(reg.mutex);
      std::erase_if(children, [&](const std::shared_ptr<ChildState>& c) {
        auto ended = reap_locked(reg, *c);
        return !ended || *ended;
      });
    }
  }

  std::once_flag started_;
  int wake_ = -1;
  std::mutex mutex_;
  std::vector<std::shared_ptr<ChildState>> incoming_;
};

Reaper& reaper() {
  static Reaper* r = new Reaper();  // its thread runs for the life of the process
  return *r;
}

void hand_off(const std::shared_ptr<ChildState>& child) {
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (child->status || child->handed_off) return;
    child->handed_off = true;
  }
  reaper().add(child);
}

// A copy of `fd` at 3 or above, so that moving the three onto 0, 1 and 2
// never overwrites one of the others first. Async-signal-safe.
int lift(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

[[noreturn]] void child_fail(int status_fd, int err) {
  while (::write(status_fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

}  // namespace

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa{};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) hand_off(state_);
    state_ = std::move(other.state_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

Child::~Child() {
  if (state_) hand_off(state_);
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  return poll_state(*state_);
}

bool Child::has_exited() const {
  if (!state_) return true;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (state_->status) return true;
  }
  pollfd p{state_->pidfd.get(), POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
  }
  return n > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  while (true) {
    auto s = poll_state(*state_);
    if (!s) return std::unexpected(s.error());
    if (*s) return **s;
    if (auto w = wait_readable(*state_, std::nullopt); !w) return std::unexpected(w.error());
  }
}

std::expected<std::optional<ExitStatus>, std::string> Child::wait_for(std::chrono::nanoseconds limit) {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto s = poll_state(*state_);
    if (!s || *s) return s;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return std::nullopt;
    if (auto w = wait_readable(*state_, left); !w) return std::unexpected(w.error());
  }
}

std::expected<void, std::string> Child::kill() {
  if (!state_) return std::unexpected(os_error_text(ECHILD));
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (state_->status) return {};
  if (::pidfd_send_signal(state_->pidfd.get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return {};
  return std::unexpected(os_error_text(errno));
}

void Child::reap_in_background() {
  if (state_) hand_off(state_);
}

void terminate_registered_child(pid_t pid) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.live.find(pid);
  if (it == reg.live.end() || it->second->status) return;
  ::pidfd_send_signal(it->second->pidfd.get(), SIGKILL, nullptr, 0);
}

bool is_registered_child(pid_t pid) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.live.contains(pid);
}

std::vector<pid_t> registered_children() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::vector<pid_t> out;
  for (const auto& [pid, child] : reg.live) out.push_back(pid);
  return out;
}

std::expected<Child, std::string> spawn(const SpawnOptions& options) {
  ignore_sigpipe();

  // Everything the child needs is built here: after the fork it may only
  // make async-signal-safe calls.
  const std::string program = options.program.string();
  std::vector<std::string> arg_strings{program};
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced = std::ranges::any_of(options.env, [&](const auto& kv) { return kv.first == name; });
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int nice_value = 0;
  if (options.lower_priority) {
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, 0);
    nice_value = std::min((errno == 0 ? current : 0) + 5, 19);
  }

  // Every descriptor is close-on-exec: a child started while another one
  // runs never inherits that one's pipe ends.
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return std::unexpected(os_error_text(errno));
  if (options.stdin_mode == StdinMode::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)
    return std::unexpected(os_error_text(errno));
  UniqueFd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error_text(errno));
  UniqueFd status_read(status_pipe[0]), status_write(status_pipe[1]);

  const int child_in = in_read ? in_read.get() : null_fd.get();
  const int child_out = out_write.get();
  const int child_err = null_fd.get();
  const bool lower = options.lower_priority;

  // No signal handler of ours may run in the child before the exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int s = status_write.get();
    const int in = lift(child_in), out = lift(child_out), err = lift(child_err);
    if (in < 0 || out < 0 || err < 0) child_fail(s, errno);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) child_fail(s, errno);
    // Descriptors this process inherited without close-on-exec are not the
    // child's business either: only 0, 1 and 2 pass the exec.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (lower) ::setpriority(PRIO_PROCESS, 0, nice_value);
    // Handlers do not survive the exec anyway; SIGPIPE was ignored by us,
    // not by the program we start.
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current{};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    child_fail(s, errno);
  }
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(os_error_text(fork_error));

  // Taken at once: until we wait for it, the child cannot be reaped, so the
  // pidfd surely refers to it.
  const int pidfd = ::pidfd_open(pid, 0);
  const int pidfd_error = errno;
  in_read.reset();
  out_write.reset();
  status_write.reset();

  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error) || pidfd < 0) {
    if (n != static_cast<ssize_t>(sizeof exec_error)) {
      ::kill(pid, SIGKILL);
      exec_error = pidfd_error;
    }
    if (pidfd >= 0) ::close(pidfd);
    int raw;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error_text(exec_error));
  }

  Child child;
  child.state_ = std::make_shared<ChildState>(pid, pidfd);
  child.stdin_ = std::move(in_write);
  child.stdout_ = std::move(out_read);
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.live.emplace(pid, child.state_);
  return child;
}

std::expected<pid_t, std::string> spawn_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args) {
  const std::string path = program.string();
  std::vector<std::string> arg_strings{path};
  arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(os_error_text(e));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(os_error_text(e));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* b;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(b);
    }
  } cleanup{&actions, &attr};

  sigset_t every, none;
  sigfillset(&every);
  sigemptyset(&none);
  int e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &every);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  for (int fd = 0; e == 0 && fd < 3; ++fd)
    e = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (e != 0) return std::unexpected(os_error_text(e));

  // glibc waits until the exec has happened or failed and reports the
  // failure as the result.
  pid_t pid = -1;
  e = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  if (e != 0) return std::unexpected(os_error_text(e));
  return pid;
}

}  // namespace platform::process
