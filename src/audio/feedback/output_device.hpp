// One playback device, as list_output_devices answers it.
#pragma once

#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

struct OutputDevice {
  std::string name;
  bool is_default = false;
};
VOC_RECORD(OutputDevice, "src/audio/feedback", "", VOC_FIELD(name, ""), VOC_FIELD(is_default, ""))

}  // namespace vocarin
