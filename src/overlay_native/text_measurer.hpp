// How wide one line of the overlay's text is.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "overlay_native/overlay_content.hpp"

namespace vocarin::overlay {

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // Width in pixels of one line of `text` in the overlay's font at an em
  // size of `pixel_size` pixels. Callable from any thread.
  virtual double text_width(std::string_view text, double pixel_size) = 0;
};

// Pango over its own font map, behind a mutex.
std::shared_ptr<TextMeasurer> make_pango_text_measurer();

// The text of phases 0, 3 and 4 with its size in DIP; nothing for 1 and 2.
struct StatusText {
  std::string_view text;
  double size_dip = 13;
  Colour colour;
};
std::optional<StatusText> status_text(const OverlayContent& content);

// The width in DIP phases 0, 3 and 4 need: the text's width at the
// monitor's scale, back in DIP, plus 56 DIP of margins (16 left, 22 from the
// dot, 16 right, 2 spare); a message at most 320. Nothing for 1 and 2.
std::optional<double> overlay_measure_text(const OverlayContent& content, TextMeasurer& measurer);

}  // namespace vocarin::overlay
