/*
 * Turns a HotkeyError into one line of English text, with the wording picked by its kind and, for
 * some kinds, the detail string added unchanged.
 */
#include "tolvo_keys/error.hpp"

namespace tolvo_keys {

std::string hotkey_error_text(const HotkeyError& e) {
  using K = HotkeyError::Kind;
  // With no default label, compilers can warn when a new kind has no text here.
  switch (e.kind) {
    case K::Io: return "IO error: " + e.detail;
    case K::AccessibilityNotGranted:
      return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
             "Accessibility";
    case K::EventTapFailed: return "Failed to create event tap: " + e.detail;
    case K::RunLoopSourceFailed: return "Failed to create run loop source";
    // The detail has to be the bare id: "7" gives "Hotkey with id 7 not found".
    case K::HotkeyNotFound: return "Hotkey with id " + e.detail + " not found";
    case K::AlreadyRegistered: return "Hotkey already registered: " + e.detail;
    case K::EventLoopNotRunning: return "Event loop not running";
    case K::Timeout: return "Operation timed out";
    case K::RecordingFailed: return "Failed to start recording";
    case K::Platform: return "Platform error: " + e.detail;
    case K::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
    case K::InvalidFormat: return "Invalid hotkey format: " + e.detail;
    case K::UnknownKey: return "Unknown key: " + e.detail;
    case K::UnknownModifier: return "Unknown modifier: " + e.detail;
    case K::MutexPoisoned: return "Internal error: Mutex poisoned";
  }
  // Reached only by a kind value that matches no case.
  return {};
}

}  // namespace tolvo_keys
