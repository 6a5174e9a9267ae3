// Input devices and the microphone test, as the commands answer them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

struct MicrophoneInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<std::uint16_t> channels;
};
VOC_RECORD(MicrophoneInfo, "src/audio/manager", "", VOC_FIELD(id, ""), VOC_FIELD(name, ""),
           VOC_FIELD(is_default, ""),
           VOC_FIELD(channels, "Input channels, when the backend reports it (for the channel picker)."))

struct MicrophoneTest {
  float peak = 0;
  // Follows from the peak: the manager tests expect a peak of 0.02 to count as heard and 0.0199
  // not to.
  bool sound_heard = false;
  // Needs the speech gate: the manager tests expect false with vad_enabled off, even when sound
  // was heard.
  bool speech_detected = false;
};
VOC_RECORD(MicrophoneTest, "src/audio/manager", "", VOC_FIELD(peak, ""), VOC_FIELD(sound_heard, ""),
           VOC_FIELD(speech_detected, ""))

}  // namespace vocarin
