/*
 * Holds the dictation state as function-local statics, each created on its first call and shared
 * by every thread of the process.
 */
#include "shortcuts/dictation.hpp"

namespace vocarin::shortcuts {

std::atomic<bool>& dictation_busy() {
  static std::atomic<bool> busy{false};
  return busy;
}

std::atomic<int>& dictation_threads() {
  static std::atomic<int> running{0};
  return running;
}

std::atomic<std::uint64_t>& dictation_id() {
  static std::atomic<std::uint64_t> id{0};
  return id;
}

bool dictation_is_current(std::uint64_t id) { return dictation_id().load() == id; }

// `dictation_threads()` is left alone, since running workers still lower it.
void reset_dictation_for_tests() {
  dictation_busy().store(false);
  dictation_id().store(0);
}

}  // namespace vocarin::shortcuts
