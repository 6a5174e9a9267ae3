// The overlay painter's arithmetic, free of any drawing library: animation,
// supersampling, level bars, live-text wrapping and the downscale with
// rounded corners into premultiplied BGRA.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "overlay_native/overlay_content.hpp"

namespace vocarin::overlay {

inline constexpr std::size_t kLevelBars = 19;  // also the most levels kept
inline constexpr double kAnimationTau = 0.04;   // seconds
inline constexpr double kSnapDistance = 0.4;    // pixels
inline constexpr int kMaxLiveLines = 4;

struct RectF {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RectF&, const RectF&) = default;
};

struct RectI {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const RectI&, const RectI&) = default;
};

struct AnimationStep {
  RectF rect;
  bool animating = false;  // some value was not yet within the snap distance
};

// One frame of exponential smoothing over `dt` seconds: each of the four
// values within 0.4 px of its target takes the target; the others move by
// (target - current) x (1 - e^(-dt / 40 ms)).
AnimationStep animate_towards(const RectF& current, const RectF& target, double dt);

// 3 up to 60000 final pixels, 2 above.
int supersampling_factor(int width, int height);

// A length in DIP at drawing scale `a`, rounded to whole pixels.
int dip_px(double dip, double a);

// The newest 19 levels, oldest first, preceded by zeros when fewer are
// held, so the newest level is always the last bar.
std::array<float, kLevelBars> resample_levels(std::span<const float> ring);

// Each value v at bar index i: min(v x e^(-((i - 9) / 5.9375)^2) x 1.4, 1).
std::array<float, kLevelBars> shape_level_bars(const std::array<float, kLevelBars>& values);

// The colour of a bar of shaped value v.
Colour level_bar_colour(float v);

struct RoundedBox {
  RectI rect;
  int corner = 0;  // corner ellipse diameter; radius corner / 2
  Colour colour;
  friend bool operator==(const RoundedBox&, const RoundedBox&) = default;
};

// The 19 bars of the recording phase right of the dot at (dot_x, cy).
std::vector<RoundedBox> level_bar_boxes(std::span<const float> ring, int dot_x, int cy, double a);

struct TextPiece {
  std::string text;
  bool committed = true;
  double width = 0;
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};
using TextLine = std::vector<TextPiece>;

// The live text as lines of pieces: the committed then the tentative text,
// each split after every space (a piece keeps its trailing space), wrapped
// greedily at `available` (a line that has width takes no piece that would
// overflow it), and only the last four lines kept. `measure` gives a
// piece's width in the same unit as `available`.
std::vector<TextLine> wrap_overlay_text(std::string_view committed, std::string_view tentative, double available,
                                        const std::function<double(std::string_view)>& measure);

// The downscale: every final pixel averages its f x f block of the large
// image (B, G, R bytes of 4-byte pixels, integer mean), gets the coverage
// alpha of a rounded rectangle of corner radius `radius` and is written as
// premultiplied B, G, R, A. `out` holds width x height x 4 bytes.
void downscale_rounded(std::span<const std::uint8_t> large, int large_stride, int f, int width, int height,
                       double radius, std::span<std::uint8_t> out);

// The coverage alpha (0..1) of the final pixel (x, y).
double corner_coverage(int x, int y, int width, int height, double radius);

}  // namespace vocarin::overlay
