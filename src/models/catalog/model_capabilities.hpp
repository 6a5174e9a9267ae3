// What a model can do.
#pragma once

#include "lib/base/wire/record.hpp"

namespace vocarin {

// The catalog reader requires a key of the same name for each flag, so these defaults never stand
// in for one.
struct ModelCapabilities {
  bool streaming = false;
  bool translate = false;
  bool language_detection = false;
  bool timestamps = false;
};
VOC_RECORD(ModelCapabilities, "src/models/catalog", "", VOC_FIELD(streaming, ""), VOC_FIELD(translate, ""),
           VOC_FIELD(language_detection, ""), VOC_FIELD(timestamps, ""))

}  // namespace vocarin
