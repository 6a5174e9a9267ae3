/*
 * Turns overlay content and sound levels into the pixels of one window image. `FrameDrawer::draw`
 * works in the pixels of an enlarged image: it paints the background, then the shapes of the
 * phase, then the status text, and only the final downscale brings the result to window size and
 * rounds the corners. Measuring and drawing text build their layouts through the same helper, so
 * widths used for wrapping agree with what is painted. The drawer's Pango context is reused
 * between frames and fitted to each new cairo context before any text is laid out.
 */
#include "overlay_native/frame.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "overlay_native/text_measurer.hpp"

namespace vocarin::overlay {
namespace {

// The caller owns the layout and must unref it. The size is absolute, in Pango units of 1/1024
// pixel (13 pixels become 13312), so the display's DPI does not alter it. Single-paragraph mode
// keeps a newline in the text from starting a second line.
PangoLayout* make_layout(PangoContext* pango, std::string_view text, double pixel_size) {
  PangoLayout* layout = pango_layout_new(pango);
  PangoFontDescription* font = pango_font_description_from_string(kFontFamilies);
  pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(font, PANGO_STYLE_NORMAL);
  pango_font_description_set_absolute_size(font, std::max(pixel_size, 1.0) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

void set_colour(cairo_t* cr, Colour c) { cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0); }

// A rectangle with corners of an ellipse `corner` across (radius corner / 2).
void fill_rounded(cairo_t* cr, const RectI& r, int corner, Colour colour) {
  if (r.width <= 0 || r.height <= 0) return;
  // The radius is capped at half of the shorter side, so arcs never overlap: a 10 x 10 box with
  // corner 10 becomes a circle of radius 5. Cairo joins the four arcs with the straight edges.
  const double radius = std::min({corner / 2.0, r.width / 2.0, r.height / 2.0});
  const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
  cairo_new_sub_path(cr);
  cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  set_colour(cr, colour);
  cairo_fill(cr);
}

// `x` is the dot's left edge but `cy` its vertical centre, so the horizontal centre lies one
// radius to the right of `x`.
void draw_dot(cairo_t* cr, int x, int cy, double a, Colour colour) {
  const int r = dip_px(5, a);
  fill_rounded(cr, RectI{x, cy - r, 2 * r, 2 * r}, dip_px(10, a), colour);
}

void draw_live_text(cairo_t* cr, PangoContext* pango, const OverlayContent& content, int dot_x, int cy, int large_width,
                    double a) {
  const double px = 13 * a;
  const int line_height = dip_px(17.55, a);
  // The left margin is repeated on the right, and the lines wrap within what remains.
  const double available = large_width - 2.0 * dot_x;
  const auto lines = wrap_overlay_text(content.committed, content.tentative, available,
                                       [&](std::string_view piece) { return overlay_text_width(pango, piece, px); });
  const int first_top = cy + dip_px(10, a) + dip_px(11, a);
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int top = first_top + static_cast<int>(k) * line_height;
    double x = dot_x;
    for (const auto& piece : lines[k]) {
      PangoLayout* layout = make_layout(pango, piece.text, px);
      // A cairo clip can only shrink, so each piece saves and restores the state; otherwise the
      // next piece would be cut by this one's box. The 2 extra pixels leave room for ink reaching
      // past the measured width.
      cairo_save(cr);
      cairo_rectangle(cr, x, top, piece.width + 2, line_height);
      cairo_clip(cr);
      cairo_move_to(cr, x, top);
      set_colour(cr, piece.committed ? kLight : kGrey);
      pango_cairo_show_layout(cr, layout);
      cairo_restore(cr);
      g_object_unref(layout);
      // Advancing by the measured, unrounded width joins committed and tentative pieces without a
      // drift along the line.
      x += piece.width;
    }
  }
}

}  // namespace

double overlay_text_width(PangoContext* pango, std::string_view text, double pixel_size) {
  PangoLayout* layout = make_layout(pango, text, pixel_size);
  PangoRectangle logical{};
  // The logical extents count spaces, which have no ink, and stay fractional: 13824 units give
  // 13.5 pixels.
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return static_cast<double>(logical.width) / PANGO_SCALE;
}

bool overlay_draw_text(cairo_t* cr, PangoContext* pango, double a, std::string_view text, const RectI& rect,
                       double size_dip, Colour colour) {
  // With no room at all, any text counts as cut, and an empty one does not.
  if (rect.width <= 0 || rect.height <= 0) return !text.empty();
  PangoLayout* layout = make_layout(pango, text, size_dip * a);
  // The width limit, in Pango units, is what makes the ellipsis take effect.
  pango_layout_set_width(layout, rect.width * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  cairo_save(cr);
  cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
  cairo_clip(cr);
  cairo_move_to(cr, rect.x, rect.y + (rect.height - logical.height) / 2.0);
  set_colour(cr, colour);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  const bool cut = pango_layout_is_ellipsized(layout);
  g_object_unref(layout);
  return cut;
}

FrameDrawer::FrameDrawer() {
  PangoFontMap* map = pango_cairo_font_map_new();
  pango_ = pango_font_map_create_context(map);
  g_object_unref(map);  // the context keeps it
}

FrameDrawer::~FrameDrawer() { g_object_unref(pango_); }

std::optional<FrameDrawer::Frame> FrameDrawer::draw(const OverlayContent& content, std::span<const float> levels,
                                                    int width, int height) {
  Frame frame;
  frame.width = std::max(width, 1);
  frame.height = std::max(height, 1);
  const int f = supersampling_factor(frame.width, frame.height);
  // A zero, negative or non-finite scale falls back to 1. `a` then converts design units to
  // large-image pixels: factor 2 at scale 1.5 gives 3.
  const double scale = content.scale > 0 && std::isfinite(content.scale) ? content.scale : 1.0;
  const double a = f * scale;
  const int large_width = f * frame.width, large_height = f * frame.height;

  cairo_surface_t* large = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, large_width, large_height);
  // Cairo reports failure through the surface's status and not with a null pointer, and the failed
  // surface is still released.
  if (cairo_surface_status(large) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(large);
    return std::nullopt;
  }
  cairo_t* cr = cairo_create(large);
  pango_cairo_update_context(cr, pango_);
  set_colour(cr, kBackground);
  cairo_paint(cr);

  const int l = dip_px(16, a);
  const int c = large_height / 2;
  // The text starts 22 units right of the dot's left edge and ends one margin `l` before the right
  // side. It spans the full height, so centring puts it level with the dot.
  const RectI text_rect{l + dip_px(22, a), 0, large_width - l - (l + dip_px(22, a)), large_height};
  const auto status = status_text(content);
  switch (content.phase) {
    case OverlayPhase::ready:
      draw_dot(cr, l, c, a, kReadyDot);
      break;
    case OverlayPhase::collapsed: {
      // Integer division: a large width of 112 gives a bar of 50, starting at 31.
      const int bar = large_width * 45 / 100;
      const int top = c - dip_px(2.5, a);
      fill_rounded(cr, RectI{(large_width - bar) / 2, top, bar, c + dip_px(2.5, a) - top}, dip_px(6, a), kGrey);
      break;
    }
    case OverlayPhase::recording: {
      // Any live text moves the dot and the bars from the middle to a row near the top, 16 + 11 =
      // 27 units down, which leaves the space below for the lines.
      const bool live = !content.committed.empty() || !content.tentative.empty();
      const int dot_x = live ? dip_px(26, a) : l;
      const int cy = live ? dip_px(16, a) + dip_px(11, a) : c;
      draw_dot(cr, dot_x, cy, a, kRecordingDot);
      for (const auto& box : level_bar_boxes(levels, dot_x, cy, a)) fill_rounded(cr, box.rect, box.corner, box.colour);
      if (live) draw_live_text(cr, pango_, content, dot_x, cy, large_width, a);
      break;
    }
    case OverlayPhase::recognising:
      draw_dot(cr, l, c, a, kRecognisingDot);
      break;
    case OverlayPhase::message:
      draw_dot(cr, l, c, a, kRecordingDot);
      break;
  }
  if (status) frame.text_cut = overlay_draw_text(cr, pango_, a, status->text, text_rect, status->size_dip, status->colour);
  cairo_destroy(cr);
  // Pending drawing must be finished before the pixels are read directly.
  cairo_surface_flush(large);

  const unsigned char* data = cairo_image_surface_get_data(large);
  const int stride = cairo_image_surface_get_stride(large);
  if (data == nullptr) {
    cairo_surface_destroy(large);
    return std::nullopt;
  }
  frame.bgra.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
  // The cap at half the height gives round ends to low windows: at scale 1 a height of 40 takes
  // radius 20, and a height of 18 takes 9.
  const double radius = std::min(20 * scale, frame.height / 2.0);
  downscale_rounded(std::span(data, static_cast<std::size_t>(stride) * large_height), stride, f, frame.width,
                    frame.height, radius, frame.bgra);
  // `data` points into this surface, so it is released only after the downscale has read it.
  cairo_surface_destroy(large);
  return frame;
}

}  // namespace vocarin::overlay
