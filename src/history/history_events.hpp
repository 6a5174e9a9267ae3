// The event that tells the History screen to refresh.
#pragma once

#include "lib/base/wire/record.hpp"

namespace vocarin {

struct HistoryChangedEvent {};
VOC_RECORD(HistoryChangedEvent, "src/history",
           "The list changed (new dictation, edit, cleanup): the History screen refreshes.")

}  // namespace vocarin
