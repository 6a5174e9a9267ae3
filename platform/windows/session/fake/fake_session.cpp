/*
 * Keeps posted notifications in a mutex-guarded queue and writes a byte per entry to a
 * non-blocking pipe, so that a watcher's fd can be polled. post() adds an entry and its byte;
 * dispatch() takes one of each at a time and then runs the procedure. The state is held jointly by
 * the owner, its factories and their watchers, so it lives until the last of them is gone.
 */
#include "platform/windows/session/fake/fake_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace platform::windows::session {

struct FakeSessions::State {
  std::mutex mutex;
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  std::optional<std::string> failure;
  int watchers = 0;
  // -1 marks an end that was not opened, so the destructor skips it when pipe2 fails.
  int pipe[2] = {-1, -1};
  ~State() {
    if (pipe[0] >= 0) close(pipe[0]);
    if (pipe[1] >= 0) close(pipe[1]);
  }
};

namespace {

class FakeWatcher final : public SessionWatcher {
 public:
  FakeWatcher(std::shared_ptr<FakeSessions::State> state, SessionProc proc)
      : state_(std::move(state)), proc_(std::move(proc)) {}
  ~FakeWatcher() override {
    std::lock_guard lock(state_->mutex);
    --state_->watchers;
  }

  int fd() const override { return state_->pipe[0]; }

  void dispatch() override {
    for (;;) {
      std::pair<std::uint32_t, std::uint32_t> next;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return;
        next = state_->queue.front();
        state_->queue.pop_front();
        char byte;
        (void)!read(state_->pipe[0], &byte, 1);
      }
      // Runs with the lock released, so the procedure may call post(); the same loop then delivers
      // that entry too.
      proc_(next.first, next.second);
    }
  }

 private:
  std::shared_ptr<FakeSessions::State> state_;
  SessionProc proc_;
};

}  // namespace

FakeSessions::FakeSessions() : state_(std::make_shared<State>()) {
  if (pipe2(state_->pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

FakeSessions::~FakeSessions() = default;

SessionWatcherFactory FakeSessions::factory() {
  return [state = state_](SessionProc proc) -> std::expected<std::unique_ptr<SessionWatcher>, std::string> {
    std::lock_guard lock(state->mutex);
    // Read at each call, so a factory taken before fail_open() refuses as well.
    if (state->failure) return std::unexpected(*state->failure);
    ++state->watchers;
    return std::make_unique<FakeWatcher>(state, std::move(proc));
  };
}

void FakeSessions::fail_open(std::string text) {
  std::lock_guard lock(state_->mutex);
  state_->failure = std::move(text);
}

void FakeSessions::post(std::uint32_t message, std::uint32_t param) {
  std::lock_guard lock(state_->mutex);
  state_->queue.emplace_back(message, param);
  // Written under the same lock as the entry, so a concurrent dispatch() cannot take the entry
  // before its byte is there.
  const char byte = 1;
  (void)!write(state_->pipe[1], &byte, 1);
}

bool FakeSessions::watching() const {
  std::lock_guard lock(state_->mutex);
  return state_->watchers > 0;
}

}  // namespace platform::windows::session
