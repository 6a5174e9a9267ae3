// The engine's process-wide log sink. Messages start with the name of the
// operation or family that reports them ("whisper: ...") and carry no
// trailing newline. Logging never allocates and never throws.
#pragma once

#include "transcribe.h"

// printf-style engine log call: formats into a 1024-byte stack buffer (cut at
// 1023 bytes) and delivers it to the installed callback, to standard error
// when none is installed, or nowhere after a null callback was installed.
void transcribe_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace transcribe {

inline constexpr int kLogInfo = TRANSCRIBE_LOG_INFO;
inline constexpr int kLogWarn = TRANSCRIBE_LOG_WARN;
inline constexpr int kLogError = TRANSCRIBE_LOG_ERROR;
inline constexpr int kLogDebug = TRANSCRIBE_LOG_DEBUG;

// Logs the formatted text at error level and gives `status`: the failure
// helpers of the run paths. A text given without arguments is printed as it
// stands, never read as a format.
template <class... Args>
transcribe_status log_error_status(transcribe_status status, const char* format, Args... args) {
  if constexpr (sizeof...(args) == 0)
    transcribe_log(kLogError, "%s", format);
  else
    transcribe_log(kLogError, format, args...);
  return status;
}

// Delivers an already formatted text as transcribe_log does.
void log_deliver(int level, const char* text) noexcept;

// Calls the callback; an exception leaving it costs the message and one line
// on standard error.
void invoke_log_callback(transcribe_log_callback callback, int level, const char* text,
                         void* user_data) noexcept;

// Hands the text to a caller's callback only: nothing reaches standard error
// and nothing happens while no callback (or the silent one) is installed.
void log_to_callback_only(int level, const char* text) noexcept;

// The callback given to ggml: maps ggml's levels, drops one trailing newline.
void ggml_log_bridge(int ggml_level, const char* text, void* user_data) noexcept;

}  // namespace transcribe
