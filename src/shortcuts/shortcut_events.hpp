// Events of the recording command and of the settings screen's key capture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/wire/record.hpp"

namespace vocarin {

enum class RecordingCommand { start, stop, cancel };
// The enumerators are listed by hand here, so a new one has to be added in both places.
VOC_ENUM(RecordingCommand, "src/shortcuts", "What the recorder (next stages) must do.", (start, "start", ""),
         (stop, "stop", ""), (cancel, "cancel", ""))

struct RecordingCommandEvent {
  // A default-built event already means start, so a sender has to set stop or cancel explicitly.
  RecordingCommand command = RecordingCommand::start;
};
VOC_RECORD(RecordingCommandEvent, "src/shortcuts", "", VOC_FIELD(command, ""))

struct ShortcutCaptureEvent {
  std::vector<std::string> modifiers;
  // Absent, not an empty string, when there is no key to report.
  std::optional<std::string> key;
  bool is_key_down = false;
  std::string hotkey_string;
};
// Repeats the members by hand; keep it in step with the struct.
VOC_RECORD(ShortcutCaptureEvent, "src/shortcuts", "Live key state while the Settings UI captures a new shortcut.",
           VOC_FIELD(modifiers, ""), VOC_FIELD(key, ""), VOC_FIELD(is_key_down, ""), VOC_FIELD(hotkey_string, ""))

}  // namespace vocarin
