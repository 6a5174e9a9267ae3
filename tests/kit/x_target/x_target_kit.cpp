/*
 * Runs the client program as a child process with pipes on its stdin and stdout, and turns the
 * JSON lines it prints into a searchable event log. The constructor spawns the child and starts a
 * reader thread, which appends to events_ under mutex_ and signals cv_. Commands go out through
 * the stdin pipe, while wait_for, sync and ready block on the log until a matching event, the
 * child's end of output or a timeout. Stopping ends the child first, so that the reader sees end
 * of file and can be joined.
 */
#include "x_target/x_target.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace testkit {

const char* x_target_path() { return X_TARGET_BINARY; }

XTarget::XTarget(const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back end of file. The dup2 copies made below lack the flag and survive the exec.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::vector<std::string> argv{x_target_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // These pointers aim into argv's strings, so argv must stay unchanged until the spawn.
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (posix_spawn(&pid_, cargs[0], &actions, nullptr, cargs.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends, or its own copy of out[1] would keep the reader from
  // ever seeing end of file.
  close(in[0]);
  close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  if (pid_ < 0) {
    close(in_fd_);
    close(out_fd_);
    in_fd_ = out_fd_ = -1;
    ended_ = true;
    return;
  }
  reader_ = std::thread([this] { reader(); });
}

XTarget::~XTarget() { stop(); }

void XTarget::reader() {
  std::string pending;
  char buf[8192];
  while (true) {
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A read may hold several lines or part of one; the rest stays in pending for the next read.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      auto line = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
      pending.erase(0, nl + 1);
      if (line.is_discarded()) continue;
      std::lock_guard lock(mutex_);
      // Set before the event is queued, under the same lock, so whoever sees "ready" finds window_
      // filled.
      if (line.value("event", "") == "ready") window_ = line.value("window", 0ul);
      events_.push_back(std::move(line));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  cv_.notify_all();
}

bool XTarget::ready(std::chrono::milliseconds timeout) {
  return !wait_for([](const nlohmann::json& e) { return e.value("event", "") == "ready"; }, timeout).is_null();
}

void XTarget::command(const std::string& line) {
  if (in_fd_ < 0) return;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

bool XTarget::sync(std::chrono::milliseconds timeout) {
  std::string tag;
  {
    std::lock_guard lock(mutex_);
    // A fresh number per call keeps an earlier pong from answering this ping.
    tag = "sync-" + std::to_string(++pings_);
  }
  command("ping " + tag);
  return !wait_for([&](const nlohmann::json& e) { return e.value("event", "") == "pong" && e.value("text", "") == tag; },
                   timeout)
              .is_null();
}

std::vector<nlohmann::json> XTarget::events() const {
  std::lock_guard lock(mutex_);
  return {events_.begin() + static_cast<std::ptrdiff_t>(cleared_), events_.end()};
}

std::vector<nlohmann::json> XTarget::events(std::initializer_list<std::string> names) const {
  std::vector<nlohmann::json> out;
  for (auto& e : events()) {
    const std::string name = e.value("event", "");
    for (const auto& n : names)
      if (name == n) {
        out.push_back(e);
        break;
      }
  }
  return out;
}

// Scans from the clear mark plus skip, testing each event once; pred runs with mutex_ held. Null
// means timeout or ended output.
nlohmann::json XTarget::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                 std::chrono::milliseconds timeout, size_t skip) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t next = cleared_ + skip;
  while (true) {
    for (; next < events_.size(); ++next)
      if (pred(events_[next])) return events_[next];
    if (ended_) return nullptr;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < events_.size(); ++next)
        if (pred(events_[next])) return events_[next];
      return nullptr;
    }
  }
}

void XTarget::clear() {
  std::lock_guard lock(mutex_);
  // Events stay stored; only the mark moves, so indices held by a running wait_for remain valid.
  cleared_ = events_.size();
}

void XTarget::stop() {
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 100 polls of 20 ms give about two seconds before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
  }
  // Join before closing out_fd_, which the reader still uses.
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

}  // namespace testkit
