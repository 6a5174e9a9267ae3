// The fixed texts of the status codes, shared by the engine and by the
// scripted stand-in engine that tests link instead of it.
#pragma once

#include <iterator>

#include "transcribe.h"

namespace transcribe {

inline constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

inline const char* status_text(transcribe_status status) {
  if (status < 0 || static_cast<size_t>(status) >= std::size(kStatusTexts)) return "unknown status";
  return kStatusTexts[status];
}

}  // namespace transcribe
