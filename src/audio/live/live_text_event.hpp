// Live text of a recording that a streaming model transcribes.
#pragma once

#include <string>

#include "lib/base/wire/record.hpp"

namespace vocarin {

struct LiveTextEvent {
  std::string committed;
  std::string tentative;
};
VOC_RECORD(LiveTextEvent, "src/audio/live",
           "Live text for the overlay: `committed` is final, `tentative` may still change.",
           VOC_FIELD(committed, ""), VOC_FIELD(tentative, ""))

}  // namespace vocarin
