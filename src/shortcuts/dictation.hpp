// The process's two dictation counters: whether a captured recording is
// being recognised and delivered, and the id of the current dictation. A
// dictation whose id is no longer the counter's value is stale and ends
// without effect.
#pragma once

#include <atomic>
#include <cstdint>

namespace vocarin::shortcuts {

// True from the hand-off of a captured recording until its dictation
// worker thread ends; no recording starts meanwhile.
std::atomic<bool>& dictation_busy();
// The dictation worker threads that have not yet ended, counted until
// their hand-off (the shortcut record, the engine, the application handle)
// is released: the busy flag clears before that, under the record's lock,
// so whoever tears those objects down waits for this count instead.
std::atomic<int>& dictation_threads();
// Incremented at each hand-off (the new dictation's id) and at a cancel of
// a running recognition.
std::atomic<std::uint64_t>& dictation_id();
// Whether a dictation with this id is still the current one.
bool dictation_is_current(std::uint64_t id);

// Tests only: back to not busy and id 0, between cases whose dictation
// threads have ended.
void reset_dictation_for_tests();

}  // namespace vocarin::shortcuts
