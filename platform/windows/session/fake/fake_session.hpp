// A session watcher for tests: the test posts notifications, and the
// watcher made by factory() delivers them on dispatch(), its fd readable
// while any wait, as the logind watcher's is.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/windows/session/session.hpp"

namespace platform::windows::session {

class FakeSessions {
 public:
  FakeSessions();
  ~FakeSessions();
  FakeSessions(const FakeSessions&) = delete;
  FakeSessions& operator=(const FakeSessions&) = delete;

  SessionWatcherFactory factory();
  // Watchers opened from now on fail with this text.
  void fail_open(std::string text);
  void post(std::uint32_t message, std::uint32_t param);
  // Whether a watcher made by the factory is alive.
  bool watching() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::windows::session
