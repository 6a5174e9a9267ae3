/*
 * Builds auto-reset events on eventfd counters: a set adds one and a read takes the counter back
 * to zero, so several sets before a wait merge into one signal. The wait polls the descriptors,
 * then claims a signal by reading it.
 */
#include "platform/audio/event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace platform::audio {

std::shared_ptr<Event> Event::create() {
  // Non-blocking, so a waiter that loses the race for a signal gets EAGAIN and polls again instead
  // of hanging in read.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Event>(new Event(fd));
}

Event::~Event() {
  if (fd_ >= 0) close(fd_);
}

bool Event::set() {
  if (fail_sets_.load()) return false;
  const std::uint64_t one = 1;
  for (;;) {
    const ssize_t n = write(fd_, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return true;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the counter is at its maximum, the event is signalled anyway.
    return n < 0 && errno == EAGAIN;
  }
}

bool Event::try_consume() {
  std::uint64_t value = 0;
  for (;;) {
    const ssize_t n = read(fd_, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void Event::fail_waits() {
  // The flag is stored before the write, so a waiter woken by it finds the event broken and does
  // not take an ordinary signal.
  broken_.store(true);
  const std::uint64_t one = 1;
  (void)!write(fd_, &one, sizeof one);
}

int wait_for_multiple(std::span<Event* const> events) {
  if (events.empty()) return WAIT_FAILED;
  pollfd fds[8];
  std::vector<pollfd> more;
  pollfd* p = fds;
  if (events.size() > 8) {
    more.resize(events.size());
    p = more.data();
  }
  for (;;) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == nullptr || events[i]->waits_broken()) return WAIT_FAILED;
      p[i] = pollfd{events[i]->fd(), POLLIN, 0};
    }
    const int n = poll(p, events.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      // This pass runs before any signal is consumed, so a broken event fails the wait even when a
      // lower index is signalled.
      if (events[i]->waits_broken()) return WAIT_FAILED;
      if (p[i].revents & (POLLERR | POLLNVAL)) return WAIT_FAILED;
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Another waiter may have taken the signal between poll and read;
      // then look again.
      if ((p[i].revents & POLLIN) && events[i]->try_consume()) return static_cast<int>(i);
    }
  }
}

}  // namespace platform::audio
