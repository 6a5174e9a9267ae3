/*
 * Keeps a mutex-guarded queue of noted key events, oldest first. Notes join at the back and only
 * the front can be taken, so events must arrive in the order they were noted.
 */
#include "platform/input/ledger.hpp"

#include <deque>
#include <mutex>

namespace platform::input::ledger {
namespace {

struct Entry {
  std::uint32_t keycode;
  bool press;
  std::chrono::steady_clock::time_point at;
};

std::mutex g_mutex;
std::deque<Entry> g_entries;

// The caller holds g_mutex. Times are taken under that lock, so the first live entry ends the
// search.
void expire(std::chrono::steady_clock::time_point now) {
  while (!g_entries.empty() && now - g_entries.front().at > ENTRY_LIFETIME) g_entries.pop_front();
}

}  // namespace

void note(std::uint32_t keycode, bool press) {
  std::lock_guard lock(g_mutex);
  g_entries.push_back({keycode, press, std::chrono::steady_clock::now()});
}

bool take(std::uint32_t keycode, bool press) {
  std::lock_guard lock(g_mutex);
  expire(std::chrono::steady_clock::now());
  // A mismatch consumes nothing; the front entry stays until its own event or its expiry.
  if (g_entries.empty() || g_entries.front().keycode != keycode || g_entries.front().press != press) return false;
  g_entries.pop_front();
  return true;
}

std::size_t size() {
  std::lock_guard lock(g_mutex);
  expire(std::chrono::steady_clock::now());
  return g_entries.size();
}

void clear() {
  std::lock_guard lock(g_mutex);
  g_entries.clear();
}

}  // namespace platform::input::ledger
