/*
 * Runs the logind watcher against a fake logind and the fake watcher by itself. The logind tests
 * first point the process at the bus they want, then open a watcher whose procedure appends to a
 * local list. Where the fake is running, they send it commands and poll until the list grows. A
 * signal that should produce nothing cannot be waited for, so a resume is sent after it and must
 * be the first thing to arrive.
 */
#include <poll.h>
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_logind/fake_logind_kit.hpp"
#include "platform/input/vk.hpp"
#include "platform/windows/session/fake/fake_session.hpp"
#include "platform/windows/session/session.hpp"

namespace session = platform::windows::session;
namespace input = platform::input;

namespace {

using Note = std::pair<std::uint32_t, std::uint32_t>;

const Note kResume{input::WM_POWERBROADCAST, input::PBT_APMRESUMEAUTOMATIC};
const Note kLock{input::WM_WTSSESSION_CHANGE, input::WTS_SESSION_LOCK};
const Note kUnlock{input::WM_WTSSESSION_CHANGE, input::WTS_SESSION_UNLOCK};
const Note kConnect{input::WM_WTSSESSION_CHANGE, input::WTS_CONSOLE_CONNECT};

// The system bus of the process is the fake's private bus for one test.
class SystemBus {
 public:
  // Must exist before the watcher is opened, because sd-bus reads the variable when it connects.
  explicit SystemBus(const std::string& address) {
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBus() {
    // An empty saved_ stands for a variable that was unset, so it is removed again and not set to
    // an empty address.
    if (saved_.empty())
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    else
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
  }

 private:
  std::string saved_;
};

// Polls the watcher as the listener's host does, until a notification
// arrives or ten seconds pass.
std::vector<Note> next_notes(session::SessionWatcher& watcher, std::vector<Note>& seen) {
  // seen grows over the whole test, so the result is what was added since this call: with 3 notes
  // before and 1 new one, it holds just seen[3].
  const std::size_t before = seen.size();
  // A wake-up that brings no notification uses up a round and the poll starts again. On a timeout
  // the result is empty, so the caller's comparison fails instead of the test hanging.
  for (int i = 0; i < 100 && seen.size() == before; ++i) {
    pollfd p{watcher.fd(), POLLIN, 0};
    poll(&p, 1, 100);
    watcher.dispatch();
  }
  return {seen.begin() + static_cast<long>(before), seen.end()};
}

struct Case {
  const char* command;
  std::vector<Note> expected;  // empty: nothing, proven by the marker after it
};

TEST(LogindWatcher, TurnsOwnSessionAndPowerSignalsIntoNotifications) {
  testkit::FakeLogind logind;
  ASSERT_TRUE(logind.ready()) << logind.error();
  SystemBus bus(logind.address());
  // Declared before the watcher, so it outlives the procedure that holds a reference to it.
  std::vector<Note> seen;
  auto watcher = session::open_logind_watcher([&](std::uint32_t m, std::uint32_t p) { seen.emplace_back(m, p); });
  ASSERT_TRUE(watcher) << watcher.error();

  const Case cases[] = {
      {"sleep false", {kResume}},
      {"sleep true", {}},
      {"lock", {kLock}},
      {"unlock", {kUnlock}},
      {"active true", {kConnect}},
      {"active false", {}},
      {"lock-other", {}},
      {"spoof", {}},
  };
  // The cases share one watcher and one list, so a stray notification from one case can also
  // surface in the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ASSERT_TRUE(logind.send(c.command));
    // Signals arrive in order, so a resume sent after a command that
    // should give nothing is the next notification if it indeed gave none.
    if (c.expected.empty()) {
      ASSERT_TRUE(logind.send("sleep false"));
    }
    // For "sleep true" the list must grow by exactly kResume, from the marker; a notification
    // caused by the command itself would come first and break the match.
    const auto notes = next_notes(**watcher, seen);
    EXPECT_EQ(notes, c.expected.empty() ? std::vector<Note>{kResume} : c.expected);
  }
}

TEST(LogindWatcher, WithoutOwnSessionOnlyResumesAreWatched) {
  testkit::FakeLogind logind({.session = false});
  ASSERT_TRUE(logind.ready()) << logind.error();
  SystemBus bus(logind.address());
  std::vector<Note> seen;
  auto watcher = session::open_logind_watcher([&](std::uint32_t m, std::uint32_t p) { seen.emplace_back(m, p); });
  ASSERT_TRUE(watcher) << watcher.error();

  // Both are sent ahead of the resume, so if either were watched, its note would come before
  // kResume.
  ASSERT_TRUE(logind.send("lock"));
  ASSERT_TRUE(logind.send("unlock"));
  ASSERT_TRUE(logind.send("sleep false"));
  EXPECT_EQ(next_notes(**watcher, seen), std::vector<Note>{kResume});
}

TEST(LogindWatcher, NoSystemBusFailsToOpen) {
  // Nothing listens at this path, so open() fails at the connection, before it adds a match.
  SystemBus bus("unix:path=/nonexistent/vocarin-no-bus");
  auto watcher = session::open_logind_watcher([](std::uint32_t, std::uint32_t) {});
  ASSERT_FALSE(watcher);
  EXPECT_NE(watcher.error().find("cannot connect to the system bus"), std::string::npos) << watcher.error();
}

TEST(FakeSessions, DeliversPostedNotificationsInOrderAndCanRefuseToOpen) {
  session::FakeSessions sessions;
  std::vector<Note> seen;
  auto watcher = sessions.factory()([&](std::uint32_t m, std::uint32_t p) { seen.emplace_back(m, p); });
  ASSERT_TRUE(watcher);
  EXPECT_TRUE(sessions.watching());
  sessions.post(kLock.first, kLock.second);
  sessions.post(kResume.first, kResume.second);
  pollfd p{(*watcher)->fd(), POLLIN, 0};
  // A zero timeout suffices, since post() has written its bytes by the time it returns.
  EXPECT_EQ(poll(&p, 1, 0), 1);
  (*watcher)->dispatch();
  EXPECT_EQ(seen, (std::vector<Note>{kLock, kResume}));
  // dispatch() has read one byte per note, so the pipe is empty again.
  EXPECT_EQ(poll(&p, 1, 0), 0);
  // Destroys the watcher inside the expected, which lowers the count that watching() reads.
  watcher->reset();
  EXPECT_FALSE(sessions.watching());

  sessions.fail_open("no bus");
  auto refused = sessions.factory()([](std::uint32_t, std::uint32_t) {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no bus");
}

}  // namespace
