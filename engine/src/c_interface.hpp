// Helpers shared by the engine's C entries: the guards that turn every
// exception into a status and a log line, and the caller-owned struct rule.
#pragma once

#include "log.hpp"
#include "transcribe.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>

namespace transcribe {

// Runs the body of an entry that returns a status. An out-of-memory
// exception gives 7, any other exception 8, each with a level-3 line that
// names the entry.
template <class Body>
transcribe_status guard_status(const char* entry, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: out of memory", entry);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
    return TRANSCRIBE_ERR_BACKEND;
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
    return TRANSCRIBE_ERR_BACKEND;
  }
}

// Runs the body of a teardown entry: an exception is logged as a warning
// and swallowed.
template <class Body>
void guard_teardown(const char* entry, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: caught backend exception during teardown: %s", entry,
                   e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_WARN, "%s: caught unknown backend exception during teardown",
                   entry);
  }
}

// Runs the body of a query entry that returns a value: after an exception
// (logged at level 3) the fallback is returned.
template <class T, class Body>
T guard_query(const char* entry, T fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
  } catch (...) {
    transcribe_log(TRANSCRIBE_LOG_ERROR, "%s: caught unknown backend exception", entry);
  }
  return fallback;
}

// Copies a caller's input struct over an engine-side instance that holds the
// defaults: min(struct_size, full size) bytes, so fields beyond the caller's
// layout keep their defaults.
template <class T>
void copy_struct_in(T& engine_side, const T& caller) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(caller.struct_size, sizeof(T)));
  std::memcpy(static_cast<void*>(&engine_side), &caller, n);
}

// Writes an output record into the caller's struct: min(struct_size, full
// size) bytes, the caller's struct_size kept.
template <class T>
void copy_struct_out(T& caller, const T& record) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  const uint64_t size = caller.struct_size;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof(T)));
  std::memcpy(static_cast<void*>(&caller), &record, n);
  caller.struct_size = size;
}

// Checks a family's tagged extension struct: 0 for a null pointer; 14 when
// its struct_size is below the 16-byte header; 1 when its tag is another
// family's; 14 when the tag matches but the struct is below min_size.
transcribe_status ext_struct_check(const void* ext, uint32_t expected_tag, uint64_t min_size) noexcept;

}  // namespace transcribe
