// Drawing one overlay frame with cairo and Pango: the phase into a large
// image at two or three times the final size, then the downscale with
// rounded corners into premultiplied BGRA.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "overlay_native/overlay_content.hpp"
#include "overlay_native/paint_math.hpp"

typedef struct _cairo cairo_t;
typedef struct _PangoContext PangoContext;

namespace vocarin::overlay {

// The font of every overlay text: "Segoe UI" where it exists, else the
// sans face fontconfig has (DejaVu Sans here).
inline constexpr const char* kFontFamilies = "Segoe UI,DejaVu Sans";

// Draws one line of text, cut with an ellipsis when it does not fit,
// vertically centred in `rect`, at an em size of size_dip x a pixels.
// True when the text was cut.
bool overlay_draw_text(cairo_t* cr, PangoContext* pango, double a, std::string_view text, const RectI& rect,
                       double size_dip, Colour colour);

// Width in pixels of one line at an em size of `pixel_size` pixels.
double overlay_text_width(PangoContext* pango, std::string_view text, double pixel_size);

// Draws frames on one thread (it owns a Pango context).
class FrameDrawer {
 public:
  FrameDrawer();
  ~FrameDrawer();
  FrameDrawer(const FrameDrawer&) = delete;
  FrameDrawer& operator=(const FrameDrawer&) = delete;

  struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;  // premultiplied, width x height x 4
    bool text_cut = false;           // the status or message text was cut
  };
  // A frame of the final size width x height (at least 1 each); nothing
  // when its images cannot be made.
  std::optional<Frame> draw(const OverlayContent& content, std::span<const float> levels, int width, int height);

 private:
  PangoContext* pango_ = nullptr;
};

}  // namespace vocarin::overlay
