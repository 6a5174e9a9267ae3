/*
 * Routes engine and ggml messages to one process-wide callback. transcribe_log formats a message
 * and ggml_log_bridge adapts one from ggml; both hand it to log_deliver, which picks the
 * destination from the installed callback. ggml's messages arrive here only after the first
 * transcribe_log_set, which also installs the bridge.
 */
#include "log.hpp"

#include <ggml.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace transcribe {
namespace {

// Installed to drop every message; compared by address, never called.
void silent_sink(int, const char*, void*) {}

// Two words, read without a lock at each delivery: the user data is stored
// first and the callback published after it.
std::atomic<void*> g_user_data{nullptr};
// Null means nothing was installed yet, so text goes to standard error; the address of silent_sink
// means drop it.
std::atomic<transcribe_log_callback> g_callback{nullptr};

constexpr size_t kBufferSize = 1024;

int map_ggml_level(int level) {
  switch (level) {
    case GGML_LOG_LEVEL_NONE: return 0;
    case GGML_LOG_LEVEL_DEBUG: return TRANSCRIBE_LOG_DEBUG;
    case GGML_LOG_LEVEL_INFO: return TRANSCRIBE_LOG_INFO;
    case GGML_LOG_LEVEL_WARN: return TRANSCRIBE_LOG_WARN;
    case GGML_LOG_LEVEL_ERROR: return TRANSCRIBE_LOG_ERROR;
    case GGML_LOG_LEVEL_CONT: return TRANSCRIBE_LOG_CONT;
    // A level ggml adds later is reported as information rather than lost.
    default: return TRANSCRIBE_LOG_INFO;
  }
}

void bridge_for_ggml(enum ggml_log_level level, const char* text, void* user_data) {
  ggml_log_bridge(static_cast<int>(level), text, user_data);
}

}  // namespace

// `callback` must not be null. Catching here matters because an exception leaving a noexcept
// function would end the process.
void invoke_log_callback(transcribe_log_callback callback, int level, const char* text,
                         void* user_data) noexcept {
  try {
    callback(level, text, user_data);
  } catch (...) {
    std::fprintf(stderr, "transcribe: log callback threw; message dropped: %s\n", text);
  }
}

void log_deliver(int level, const char* text) noexcept {
  transcribe_log_callback callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr) {
    std::fprintf(stderr, "%s\n", text);
    return;
  }
  if (callback == &silent_sink) return;
  invoke_log_callback(callback, level, text, g_user_data.load(std::memory_order_relaxed));
}

void log_to_callback_only(int level, const char* text) noexcept {
  transcribe_log_callback callback = g_callback.load(std::memory_order_acquire);
  if (callback == nullptr || callback == &silent_sink) return;
  invoke_log_callback(callback, level, text, g_user_data.load(std::memory_order_relaxed));
}

void ggml_log_bridge(int ggml_level, const char* text, void*) noexcept {
  if (text == nullptr) return;
  char buffer[kBufferSize];
  std::snprintf(buffer, sizeof buffer, "%s", text);
  size_t n = std::strlen(buffer);
  // "loading\n" becomes "loading"; log_deliver adds its own newline on standard error. The copy is
  // needed because `text` is const.
  if (n > 0 && buffer[n - 1] == '\n') buffer[n - 1] = '\0';
  log_deliver(map_ggml_level(ggml_level), buffer);
}

}  // namespace transcribe

void transcribe_log(int level, const char* format, ...) {
  char buffer[transcribe::kBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  transcribe::log_deliver(level, buffer);
}

extern "C" void transcribe_log_set(transcribe_log_callback callback, void* user_data) {
  using namespace transcribe;
  g_user_data.store(user_data, std::memory_order_relaxed);
  // The release store pairs with the acquire loads above, so a thread that sees this callback also
  // sees the user data stored before it. Null becomes silent_sink, so standard error cannot be
  // restored through this call.
  g_callback.store(callback != nullptr ? callback : &silent_sink, std::memory_order_release);
  ggml_log_set(&bridge_for_ggml, nullptr);
}
