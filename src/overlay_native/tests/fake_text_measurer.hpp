// A measurer whose widths a test can predict: half the pixel size for every
// code point.
#pragma once

#include "overlay_native/text_measurer.hpp"

namespace vocarin::overlay::testing {

class FakeTextMeasurer final : public TextMeasurer {
 public:
  double text_width(std::string_view text, double pixel_size) override {
    double n = 0;
    for (unsigned char c : text)
      if ((c & 0xC0) != 0x80) n += 1;
    return n * pixel_size * 0.5;
  }
};

}  // namespace vocarin::overlay::testing
