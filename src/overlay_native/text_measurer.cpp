/*
 * Finds the line of text a phase shows and how wide the overlay must be for it. The text is
 * measured in pixels at the monitor's scale and divided back to DIP, and phases without such text
 * give no width. The Pango measurer keeps one context for its whole life, which its callers use in
 * turn.
 */
#include "overlay_native/text_measurer.hpp"

#include <pango/pangocairo.h>

#include <algorithm>
#include <mutex>

#include "overlay_native/frame.hpp"

namespace vocarin::overlay {
namespace {

class PangoTextMeasurer final : public TextMeasurer {
 public:
  PangoTextMeasurer() {
    map_ = pango_cairo_font_map_new();
    context_ = pango_font_map_create_context(map_);
  }
  ~PangoTextMeasurer() override {
    g_object_unref(context_);
    g_object_unref(map_);
  }
  double text_width(std::string_view text, double pixel_size) override {
    std::lock_guard lock(mutex_);
    return overlay_text_width(context_, text, pixel_size);
  }

 private:
  std::mutex mutex_;
  PangoFontMap* map_ = nullptr;
  PangoContext* context_ = nullptr;
};

}  // namespace

std::shared_ptr<TextMeasurer> make_pango_text_measurer() { return std::make_shared<PangoTextMeasurer>(); }

std::optional<StatusText> status_text(const OverlayContent& content) {
  switch (content.phase) {
    case OverlayPhase::ready:
      return StatusText{kReadyText, 12, kGrey};
    case OverlayPhase::recognising:
      return StatusText{kRecognisingText, 13, kLight};
    case OverlayPhase::message:
      // The result views the string inside content, so it must not outlive it. Only an absent
      // message gets the fallback; an empty one stays empty.
      return StatusText{content.message ? std::string_view(*content.message) : std::string_view(kNoMessageText), 13,
                        kLight};
    case OverlayPhase::collapsed:
    case OverlayPhase::recording:
      break;
  }
  return std::nullopt;
}

std::optional<double> overlay_measure_text(const OverlayContent& content, TextMeasurer& measurer) {
  const auto status = status_text(content);
  if (!status) return std::nullopt;
  // A scale of zero or less counts as 1, which keeps the division below defined.
  const double scale = content.scale > 0 ? content.scale : 1.0;
  double width = measurer.text_width(status->text, status->size_dip * scale) / scale + 56;
  if (content.phase == OverlayPhase::message) width = std::min(width, 320.0);
  return width;
}

}  // namespace vocarin::overlay
