// The error type of the hotkey library, with the texts shown to the user.
#pragma once

#include <string>

namespace tolvo_keys {

struct HotkeyError {
  enum class Kind {
    Io,
    AccessibilityNotGranted,
    EventTapFailed,
    RunLoopSourceFailed,
    HotkeyNotFound,
    AlreadyRegistered,
    EventLoopNotRunning,
    Timeout,
    RecordingFailed,
    Platform,
    EmptyHotkey,
    InvalidFormat,
    UnknownKey,
    UnknownModifier,
    MutexPoisoned,
  };

  Kind kind;
  // The payload of the variants that carry one (a system error, an id text,
  // a key word, ...); empty otherwise.
  std::string detail;

  bool operator==(const HotkeyError&) const = default;
};

std::string hotkey_error_text(const HotkeyError& error);

}  // namespace tolvo_keys
