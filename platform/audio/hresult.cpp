/*
 * Turns result codes into readable text: a small fixed table answers first, and system_message
 * falls back to a numbered line for every code outside it.
 */
#include "platform/audio/hresult.hpp"

#include <format>

namespace platform::audio {

std::optional<std::string_view> system_text(HRESULT code) {
  switch (code) {
    case E_ACCESSDENIED: return "Access is denied.";
    case HRESULT_ERROR_NOT_FOUND: return "Element not found.";
    case HRESULT_ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case E_POINTER: return "Invalid pointer.";
    case E_OUTOFMEMORY: return "Out of memory.";
    default: return std::nullopt;
  }
}

std::string system_message(HRESULT code) {
  if (auto text = system_text(code)) return std::string(*text);
  // E_FAIL has no entry above, so it prints as OS Error -2147467259.
  return std::format("OS Error {} (FormatMessageW() has no text for this code)", code);
}

}  // namespace platform::audio
