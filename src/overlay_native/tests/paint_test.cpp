// The painter's arithmetic, frames drawn with cairo and Pango, and the
// native layer over the fake window backend.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "overlay_native/frame.hpp"
#include "overlay_native/native_overlay.hpp"
#include "overlay_native/paint_math.hpp"
#include "overlay_native/text_measurer.hpp"
#include "platform/windows/overlay/fake/fake_overlay_window.hpp"

namespace vocarin::overlay {
namespace {

using namespace std::chrono_literals;

// Runs a whole animation in 8 ms frames and checks each step as well as the end. The snap distance
// and the smoothing factor are written out as numbers, so a change to either constant in the
// header fails here.
TEST(OverlayPaint, AnimationConvergesExactlyAndSnapsEachValueWithinTheSnapDistance) {
  const RectF target{807, 965, 306, 60};
  RectF rect{500, 100, 56, 27};
  int frames = 0;
  bool animating = true;
  // The cap turns an animation that never settles into a failed check instead of a hang. The value
  // with the furthest to go is y, 865 pixels; its distance shrinks by e^-0.2 a frame, so it needs
  // about 40 frames.
  while (animating && frames < 1000) {
    const auto step = animate_towards(rect, target, 0.008);
    // Each value either moved by the smoothing factor or took the target.
    for (auto [cur, next, to] : {std::tuple{rect.x, step.rect.x, target.x}, {rect.width, step.rect.width, target.width}}) {
      if (std::abs(to - cur) <= 0.4)
        EXPECT_EQ(next, to);
      else
        EXPECT_NEAR(next, cur + (to - cur) * (1 - std::exp(-0.2)), 1e-9);
    }
    rect = step.rect;
    animating = step.animating;
    ++frames;
  }
  EXPECT_EQ(rect, target);
  EXPECT_LT(frames, 100);
  // One time constant covers 1 - 1/e of the way.
  const auto one_tau = animate_towards(RectF{0, 0, 0, 0}, RectF{100, 0, 0, 0}, 0.04);
  EXPECT_NEAR(one_tau.rect.x, 100 * (1 - std::exp(-1.0)), 1e-9);
  EXPECT_TRUE(one_tau.animating);
  // 0.3 lies within the snap distance and the other values are already there, so one call
  // finishes.
  EXPECT_FALSE(animate_towards(RectF{0.3, 0, 0, 0}, RectF{0, 0, 0, 0}, 0.008).animating);
}

// The first two sizes sit on either side of the limit, at 60000 and 60200 pixels. The last two,
// 67600 and 8160 pixels, are window sizes that other tests here show.
TEST(OverlayPaint, SupersamplingIsThreeUpToSixtyThousandPixels) {
  EXPECT_EQ(supersampling_factor(300, 200), 3);
  EXPECT_EQ(supersampling_factor(301, 200), 2);
  EXPECT_EQ(supersampling_factor(520, 130), 2);
  EXPECT_EQ(supersampling_factor(204, 40), 3);
}

TEST(OverlayPaint, LevelsKeepTheNewestNineteenRightAligned) {
  std::vector<float> five{0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  const auto r = resample_levels(five);
  for (int i = 0; i < 14; ++i) EXPECT_EQ(r[i], 0.0f);
  EXPECT_EQ(r[14], 0.1f);
  EXPECT_EQ(r[18], 0.5f);
  std::vector<float> many;
  for (int i = 0; i < 25; ++i) many.push_back(static_cast<float>(i));
  const auto last = resample_levels(many);
  // Of the values 0 to 24 the first six fall out, which leaves 6 as the oldest.
  EXPECT_EQ(last[0], 6.0f);
  EXPECT_EQ(last[18], 24.0f);

  // Five levels: fourteen bars of the minimum 3 DIP on the left.
  const double a = 3;
  // At scale 3 a DIP is three pixels: the first bar starts 22 DIP, or 66 pixels, right of the dot,
  // and each step is a 15 pixel gap plus a 9 pixel bar.
  const auto boxes = level_bar_boxes(five, 48, 60, a);
  ASSERT_EQ(boxes.size(), 19u);
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(boxes[i].rect.height, 9) << i;
    // Red and green are 0.45 x 202 + 28 = 118.9, rounded to 119; blue is 0.45 x 200 + 30 = 120.
    EXPECT_EQ(boxes[i].colour, (Colour{119, 119, 120})) << i;  // t = 0.45
  }
  EXPECT_GT(boxes[18].rect.height, 9);
  EXPECT_EQ(boxes[0].rect.x, 48 + 66);
  EXPECT_EQ(boxes[1].rect.x - boxes[0].rect.x, 15 + 9);
  EXPECT_EQ(boxes[0].rect.width, 9);
  // The integer division gives 4, so the bar covers rows 56 to 64 and is centred on row 60.
  EXPECT_EQ(boxes[0].rect.y, 60 - 9 / 2);
  // Below 3 pixels a bar is 2 wide.
  EXPECT_EQ(level_bar_boxes(five, 0, 0, 0.8)[0].rect.width, 2);
}

TEST(OverlayPaint, BarShapeAndColourFollowTheLevel) {
  std::array<float, kLevelBars> ones;
  ones.fill(1.0f);
  const auto shaped = shape_level_bars(ones);
  EXPECT_FLOAT_EQ(shaped[9], 1.0f);  // clamped: 1.4 at the centre
  // The first bar is 9 places from the centre, where the curve has fallen to about 0.1; times 1.4
  // that is 0.14, far below the cap.
  EXPECT_NEAR(shaped[0], std::min(std::exp(-std::pow(9 / 5.9375, 2)) * 1.4, 1.0), 1e-6);
  std::array<float, kLevelBars> half;
  half.fill(0.5f);
  // Half a level stays under the cap even at the centre, so the factor 1.4 itself can be checked.
  EXPECT_NEAR(shape_level_bars(half)[9], 0.7, 1e-6);
  EXPECT_NEAR(shape_level_bars(half)[4], 0.5 * std::exp(-std::pow(5 / 5.9375, 2)) * 1.4, 1e-6);

  struct Case {
    float v;
    Colour c;
  };
  // The cases cover silence, two points on the slope and one beyond saturation. For 0.2, t is 0.3
  // x 0.55 + 0.45 = 0.615, which gives 152, 152, 153.
  for (const auto& k : {Case{0.0f, {119, 119, 120}}, Case{0.2f, {152, 152, 153}}, Case{0.5f, {202, 202, 203}},
                        Case{1.0f, {230, 230, 230}}})
    EXPECT_EQ(level_bar_colour(k.v), k.c) << k.v;
}

TEST(OverlayPaint, LiveTextWrapsGreedilyKeepsTrailingSpacesAndShowsTheLastFourLines) {
  // One unit per byte lets the breaks be counted by hand: "aa " and "bb " fill the 6 units exactly
  // and stay together, and "cc " would make 9.
  auto width = [](std::string_view s) { return static_cast<double>(s.size()); };
  const auto lines = wrap_overlay_text("aa bb ", "cc dd", 6, width);
  ASSERT_EQ(lines.size(), 2u);
  ASSERT_EQ(lines[0].size(), 2u);
  EXPECT_EQ(lines[0][0], (TextPiece{"aa ", true, 3}));
  EXPECT_EQ(lines[0][1], (TextPiece{"bb ", true, 3}));
  ASSERT_EQ(lines[1].size(), 2u);
  EXPECT_EQ(lines[1][0], (TextPiece{"cc ", false, 3}));
  EXPECT_EQ(lines[1][1], (TextPiece{"dd", false, 2}));

  // A piece wider than the line still starts one of its own.
  EXPECT_EQ(wrap_overlay_text("", "verylongword", 4, width).size(), 1u);
  // No text gives no lines at all, not one empty line.
  EXPECT_TRUE(wrap_overlay_text("", "", 4, width).empty());

  // Each piece but the last is 3 wide and fills its line, so six lines form and the first two are
  // dropped.
  const auto six = wrap_overlay_text("l1 l2 l3 l4 ", "l5 l6", 3, width);
  ASSERT_EQ(six.size(), 4u);
  EXPECT_EQ(six[0][0].text, "l3 ");
  EXPECT_EQ(six[3][0].text, "l6");
  EXPECT_FALSE(six[3][0].committed);
}

// A radius of half the height makes both ends half circles. The source has one colour throughout,
// so every block mean equals it and any difference in the result comes from the coverage.
TEST(OverlayPaint, DownscaleCoversAPillWithAntialiasedCorners) {
  const int f = 3, w = 40, h = 20;
  std::vector<std::uint8_t> large(static_cast<std::size_t>(w * f) * h * f * 4);
  for (std::size_t i = 0; i < large.size(); i += 4) {
    large[i] = 30;
    large[i + 1] = 60;
    large[i + 2] = 90;
    large[i + 3] = 255;
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  const double radius = 10;
  downscale_rounded(large, w * f * 4, f, w, h, radius, out);
  auto px = [&](int x, int y) { return &out[(static_cast<std::size_t>(y) * w + x) * 4]; };
  // The centre of this pixel is about 13.4 from the centre of the arc, beyond the radius of 10 and
  // its half pixel of blending. Premultiplied, its colour must be zero as well.
  EXPECT_EQ(px(0, 0)[3], 0);
  EXPECT_EQ(px(0, 0)[0], 0);
  EXPECT_EQ(px(20, 10)[3], 255);
  EXPECT_EQ(px(20, 10)[2], 90);
  for (int x = 0; x < 10; ++x) {
    // Along the top edge of the left cap: the coverage formula, premultiplied.
    const double qx = std::abs(x + 0.5 - 20) - 10, qy = std::abs(0.5 - 10) - 0;
    const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
    const double alpha = std::clamp(radius - d + 0.5, 0.0, 1.0);
    EXPECT_EQ(px(x, 0)[3], std::lround(alpha * 255)) << x;
    EXPECT_EQ(px(x, 0)[1], std::lround(60 * alpha)) << x;
  }
}

TEST(OverlayPaint, FramesShowTheDotColourAndTheBackground) {
  FrameDrawer drawer;
  struct Case {
    OverlayPhase phase;
    Colour dot;
  };
  for (const auto& k : {Case{OverlayPhase::ready, kReadyDot}, Case{OverlayPhase::recording, kRecordingDot},
                        Case{OverlayPhase::recognising, kRecognisingDot}, Case{OverlayPhase::message, kRecordingDot}}) {
    OverlayContent content;
    content.phase = k.phase;
    const auto frame = drawer.draw(content, {}, 204, 40);
    ASSERT_TRUE(frame);
    // The frame stores B, G, R, A; the lambda returns R, G, B, A so that the expected values read
    // like a Colour.
    auto at = [&](int x, int y) {
      const auto* p = &frame->bgra[(static_cast<std::size_t>(y) * 204 + x) * 4];
      return std::array<int, 4>{p[2], p[1], p[0], p[3]};
    };
    // Both points lie on the middle row: 21 falls inside the dot and 8 on the bare background to
    // its left.
    EXPECT_EQ(at(21, 20), (std::array<int, 4>{k.dot.r, k.dot.g, k.dot.b, 255})) << int(k.phase);
    EXPECT_EQ(at(8, 20), (std::array<int, 4>{28, 28, 30, 255})) << int(k.phase);
    EXPECT_EQ(at(0, 0)[3], 0);
  }
}

// Widths come from the real fonts of the machine, so most checks are bounds. The long message can
// be compared exactly because the cap replaces its measured width.
TEST(OverlayPaint, AMessageWiderThanItsRoomEndsInAnEllipsis) {
  auto measurer = make_pango_text_measurer();
  OverlayContent shortMessage{"", "", "Модель не скачана", 1.0, OverlayPhase::message};
  OverlayContent longMessage{"", "", std::string(200, 'w'), 1.0, OverlayPhase::message};
  const auto short_width = overlay_measure_text(shortMessage, *measurer);
  ASSERT_TRUE(short_width);
  // 56 is the margins alone, so the text must add something; staying below 320 shows that the cap
  // did not act.
  EXPECT_GT(*short_width, 56);
  EXPECT_LT(*short_width, 320);
  EXPECT_EQ(overlay_measure_text(longMessage, *measurer), 320.0);
  EXPECT_FALSE(overlay_measure_text(OverlayContent{"", "", {}, 1.0, OverlayPhase::recording}, *measurer));
  // At scale 2 the width is measured at twice the size, in the same DIP.
  OverlayContent twice = shortMessage;
  twice.scale = 2;
  // The tolerance leaves room for glyph widths that do not grow exactly in step with the font
  // size.
  EXPECT_NEAR(*overlay_measure_text(twice, *measurer), *short_width, 2);

  FrameDrawer drawer;
  const auto cut = drawer.draw(longMessage, {}, 320, 40);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->text_cut);
  // Ties the measurer to the drawer: a frame as wide as the measured width must hold the text
  // uncut.
  const auto whole = drawer.draw(shortMessage, {}, static_cast<int>(std::lround(*short_width)), 40);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->text_cut);
}

TEST(OverlayPaint, LevelsRingKeepsNineteenAndHideShowStartsAtTheTarget) {
  auto backend = std::make_shared<platform::windows::overlay::FakeOverlayWindowBackend>();
  std::atomic<bool> hover{false};
  NativeOverlay native(backend, hover);
  for (int i = 0; i < 25; ++i) native.overlay_push_level(static_cast<float>(i));
  auto state = native.state();
  ASSERT_EQ(state.levels.size(), 19u);
  EXPECT_EQ(state.levels.front(), 6.0f);
  native.overlay_clear_levels();
  EXPECT_TRUE(native.state().levels.empty());

  OverlayContent content{"", "", {}, 1.0, OverlayPhase::recording};
  native.overlay_show_native(content, 100, 700, 204, 40);
  // Frames are waited for, not read at once, because they need not exist when the show call
  // returns. The show count may follow later still, so it is polled for up to about 2.5 seconds.
  ASSERT_TRUE(backend->wait_frames([](const auto& f) { return !f.empty(); }));
  const auto first = backend->created().at(0);
  for (int i = 0; i < 500 && backend->shows(first) == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(backend->shows(first), 1);
  native.overlay_show_native(content, 500, 300, 300, 40);  // animates there
  // The hide comes right after a show that starts a move, so a rectangle left over from it could
  // leak into the next window.
  native.overlay_hide();
  EXPECT_EQ(backend->closed(), std::vector{first});
  EXPECT_FALSE(native.state().content);

  // Remembers how many frames came before, so the wait below looks only at newer ones.
  const std::size_t before = backend->frames().size();
  native.overlay_show_native(content, 900, 10, 204, 40);
  ASSERT_EQ(backend->created().size(), 2u);
  const auto second = backend->created()[1];
  ASSERT_TRUE(backend->wait_frames([&](const auto& f) {
    for (std::size_t i = before; i < f.size(); ++i)
      if (f[i].window == second) return true;
    return false;
  }));
  // Only the first frame of the second window counts. It must already be at the target with the
  // full width; a start from the old place would show here.
  for (const auto& f : backend->frames()) {
    if (f.window != second) continue;
    EXPECT_EQ(f.x, 900);
    EXPECT_EQ(f.y, 10);
    EXPECT_EQ(f.width, 204);
    break;
  }
  // A window that cannot be made shows nothing; the next call tries again.
  native.overlay_hide();
  backend->fail_creation("no X display");
  native.overlay_show_native(content, 0, 0, 204, 40);
  EXPECT_EQ(native.state().window, 0u);
  backend->fail_creation(std::nullopt);
  native.overlay_show_native(content, 0, 0, 204, 40);
  EXPECT_NE(native.state().window, 0u);
  // The two earlier windows and the successful retry; the failed attempt is not counted.
  EXPECT_EQ(backend->created().size(), 3u);
}

// Calls are made in an order that contradicts their generations, the last field of each content.
// What counts is the number, not the time of arrival.
TEST(OverlayPaint, TheNewestGenerationWinsOverShowsAndHidesThatArriveLate) {
  auto backend = std::make_shared<platform::windows::overlay::FakeOverlayWindowBackend>();
  std::atomic<bool> hover{false};
  NativeOverlay native(backend, hover);
  OverlayContent stop{"", "", {}, 1.0, OverlayPhase::recognising, 5};
  OverlayContent late{"раз", "", {}, 1.0, OverlayPhase::recording, 4};
  native.overlay_show_native(stop, 583, 750, 115, 40);
  native.overlay_show_native(late, 380, 660, 520, 130);
  ASSERT_TRUE(native.state().content);
  EXPECT_EQ(native.state().content->generation, 5u);
  EXPECT_EQ(native.state().content->phase, OverlayPhase::recognising);
  // The refused show must leave the target alone too, or the kept content would move to the place
  // of the older one.
  EXPECT_EQ(native.state().target, (RectF{583, 750, 115, 40}));
  // Equal generations still replace each other.
  stop.committed = "x";
  native.overlay_show_native(stop, 583, 750, 115, 40);
  EXPECT_EQ(native.state().content->committed, "x");

  // The generation of a hide has to outlast the window: the show of generation 5 that follows is
  // older than 6 and must open nothing.
  native.overlay_hide(6);
  OverlayContent before_hide{"", "", {}, 1.0, OverlayPhase::ready, 5};
  native.overlay_show_native(before_hide, 0, 0, 56, 40);
  EXPECT_FALSE(native.state().content);
  EXPECT_EQ(native.state().window, 0u);
  EXPECT_EQ(backend->created().size(), 1u) << "a late show made a window";
  // An older hide does not close what a newer show opened.
  OverlayContent after{"", "", {}, 1.0, OverlayPhase::ready, 7};
  // 7 is newer than the hide, so this opens a window, and repeating hide 6 must not close it.
  native.overlay_show_native(after, 0, 0, 56, 40);
  native.overlay_hide(6);
  EXPECT_TRUE(native.state().content);
  EXPECT_NE(native.state().window, 0u);
}

}  // namespace
}  // namespace vocarin::overlay
