/*
 * Pure arithmetic for drawing the overlay; no function here keeps state between calls. Level bars
 * pass through a chain: the ring is cut or padded to a fixed count, the values are shaped, and
 * each shaped value sets both the height and the colour of its box. Live text is split into
 * pieces, which are then measured and packed into lines. The downscale takes an image drawn at f
 * times the final size.
 */
#include "overlay_native/paint_math.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vocarin::overlay {

AnimationStep animate_towards(const RectF& current, const RectF& target, double dt) {
  // A negative dt counts as zero, so k stays within 0..1 and no value overshoots or moves away
  // from its target. A dt of 0.008 gives k = 1 - e^-0.2, about 0.18.
  const double k = 1.0 - std::exp(-std::max(dt, 0.0) / kAnimationTau);
  AnimationStep step;
  auto move = [&](double cur, double to) {
    // Smoothing alone only approaches the target. Taking it exactly lets the finished rectangle
    // compare equal to it.
    if (std::abs(to - cur) <= kSnapDistance) return to;
    step.animating = true;
    return cur + (to - cur) * k;
  };
  step.rect.x = move(current.x, target.x);
  step.rect.y = move(current.y, target.y);
  step.rect.width = move(current.width, target.width);
  step.rect.height = move(current.height, target.height);
  return step;
}

int supersampling_factor(int width, int height) {
  // The 64-bit product cannot overflow for int sizes. 300 x 200 is exactly 60000 and still gets 3.
  return std::int64_t{width} * std::int64_t{height} <= 60000 ? 3 : 2;
}

int dip_px(double dip, double a) { return static_cast<int>(std::lround(dip * a)); }

std::array<float, kLevelBars> resample_levels(std::span<const float> ring) {
  std::array<float, kLevelBars> out{};
  const std::size_t n = std::min(ring.size(), kLevelBars);
  // With 25 levels n is 19 and the first 6 are skipped; with 5 all are taken and land at index 14
  // onwards.
  const auto newest = ring.subspan(ring.size() - n);
  std::copy(newest.begin(), newest.end(), out.begin() + static_cast<std::ptrdiff_t>(kLevelBars - n));
  return out;
}

std::array<float, kLevelBars> shape_level_bars(const std::array<float, kLevelBars>& values) {
  std::array<float, kLevelBars> out{};
  for (std::size_t i = 0; i < kLevelBars; ++i) {
    const double d = (static_cast<double>(i) - 9.0) / 5.9375;
    // At the centre, index 9, a level of 0.5 becomes 0.7, while 1.0 would become 1.4 and is
    // capped.
    out[i] = static_cast<float>(std::min(static_cast<double>(values[i]) * std::exp(-d * d) * 1.4, 1.0));
  }
  return out;
}

Colour level_bar_colour(float v) {
  // t starts at 0.45 for silence and reaches 1 once v is 2/3; louder bars differ in height only.
  const double t = std::min(static_cast<double>(v) * 1.5, 1.0) * 0.55 + 0.45;
  const auto rg = static_cast<std::uint8_t>(std::lround(t * 202 + 28));
  return Colour{rg, rg, static_cast<std::uint8_t>(std::lround(t * 200 + 30))};
}

std::vector<RoundedBox> level_bar_boxes(std::span<const float> ring, int dot_x, int cy, double a) {
  const auto values = shape_level_bars(resample_levels(ring));
  int bar = dip_px(3, a);
  if (bar < 3) bar = 2;
  const int step = dip_px(5, a) + bar;
  const int first = dot_x + dip_px(22, a);
  std::vector<RoundedBox> out;
  out.reserve(kLevelBars);
  for (std::size_t i = 0; i < kLevelBars; ++i) {
    const float v = values[i];
    // The 3 DIP base keeps a silent bar visible; a full level reaches 22 DIP.
    const int h = dip_px(static_cast<double>(v) * 19 + 3, a);
    const int top = cy - h / 2;
    out.push_back(RoundedBox{RectI{first + static_cast<int>(i) * step, top, bar, h}, dip_px(3, a), level_bar_colour(v)});
  }
  return out;
}

namespace {

// In UTF-8 the space byte never occurs inside a longer character, so no character is cut. Widths
// stay 0 until the caller measures them.
void split_after_spaces(std::string_view text, bool committed, std::vector<TextPiece>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      out.push_back(TextPiece{std::string(text.substr(start, i + 1 - start)), committed, 0});
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(TextPiece{std::string(text.substr(start)), committed, 0});
}

}  // namespace

std::vector<TextLine> wrap_overlay_text(std::string_view committed, std::string_view tentative, double available,
                                        const std::function<double(std::string_view)>& measure) {
  std::vector<TextPiece> pieces;
  split_after_spaces(committed, true, pieces);
  split_after_spaces(tentative, false, pieces);
  std::vector<TextLine> lines;
  double line_width = 0;
  for (auto& piece : pieces) {
    piece.width = measure(piece.text);
    // A piece is never split. One wider than the line stays on it, and the next piece with width
    // opens another.
    if (lines.empty() || (line_width > 0 && line_width + piece.width > available)) {
      lines.emplace_back();
      line_width = 0;
    }
    line_width += piece.width;
    lines.back().push_back(std::move(piece));
  }
  if (lines.size() > static_cast<std::size_t>(kMaxLiveLines))
    lines.erase(lines.begin(), lines.end() - kMaxLiveLines);
  return lines;
}

double corner_coverage(int x, int y, int width, int height, double radius) {
  // qx and qy run from the inner rectangle, the box less the radius on each side, to the pixel's
  // centre. Both are positive only in a corner, where d is the distance from the arc's centre. A
  // pixel centred exactly on the edge gets 0.5.
  const double qx = std::abs(x + 0.5 - width / 2.0) - (width / 2.0 - radius);
  const double qy = std::abs(y + 0.5 - height / 2.0) - (height / 2.0 - radius);
  const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
  return std::clamp(radius - d + 0.5, 0.0, 1.0);
}

void downscale_rounded(std::span<const std::uint8_t> large, int large_stride, int f, int width, int height,
                       double radius, std::span<std::uint8_t> out) {
  const int area = f * f;
  // The corner distance splits into a column and a row part; only pixels
  // near a corner or an edge need the full coverage formula, the others are
  // fully covered (the same value the formula gives them).
  std::vector<double> qxs(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) qxs[x] = std::abs(x + 0.5 - width / 2.0) - (width / 2.0 - radius);
  for (int y = 0; y < height; ++y) {
    const double qy = std::abs(y + 0.5 - height / 2.0) - (height / 2.0 - radius);
    // The caller must supply height x f rows of width x f pixels, placed large_stride bytes apart.
    const std::uint8_t* rows = large.data() + static_cast<std::size_t>(y * f) * large_stride;
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x, o += 4) {
      int sum[3] = {0, 0, 0};
      for (int dy = 0; dy < f; ++dy) {
        const std::uint8_t* p = rows + static_cast<std::size_t>(dy) * large_stride + static_cast<std::size_t>(x * f) * 4;
        for (int dx = 0; dx < f; ++dx, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const double qx = qxs[x];
      double alpha;
      if (qx <= 0 && qy <= 0) {
        alpha = std::clamp(radius - std::max(qx, qy) + 0.5, 0.0, 1.0);
      } else {
        alpha = corner_coverage(x, y, width, height, radius);
      }
      if (alpha == 1.0) {
        for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / area);
        o[3] = 255;
      } else {
        // The mean is taken before alpha is applied: a mean of 60 at coverage 0.5 stores 30 with
        // alpha 128.
        for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>(std::lround((sum[c] / area) * alpha));
        o[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
      }
    }
  }
}

}  // namespace vocarin::overlay
