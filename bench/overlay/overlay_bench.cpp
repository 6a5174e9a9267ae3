// The overlay's costs: the worst frame (the live pill at 520 x 130 with a
// full level ring and four lines of live text, drawn and scaled down), a
// settled painter pass (lock and copy only), and measuring a message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "overlay_native/frame.hpp"
#include "overlay_native/native_overlay.hpp"
#include "overlay_native/paint_math.hpp"
#include "overlay_native/text_measurer.hpp"
#include "platform/windows/overlay/fake/fake_overlay_window.hpp"

namespace {

using namespace vocarin::overlay;
using vocarin::OverlayPhase;

// Since 37 leaves 18 on division by 19, the steps run 0, 18, 17, down to 1. Each of the 19 levels
// therefore occurs once, scaled to 0 to 1, with a sharp jump at the start.
std::vector<float> full_ring() {
  std::vector<float> levels;
  for (int i = 0; i < 19; ++i) levels.push_back(static_cast<float>((i * 37) % 19) / 18.0f);
  return levels;
}

// The empty third field is the message slot, which BM_MeasureMessage fills instead.
OverlayContent live_content(double scale) {
  std::string committed, tentative;
  for (int i = 0; i < 40; ++i) committed += "распознанный ";
  for (int i = 0; i < 10; ++i) tentative += "предварительный ";
  return OverlayContent{committed, tentative, std::nullopt, scale, OverlayPhase::recording};
}

void BM_WorstFrame(benchmark::State& state) {
  const double scale = static_cast<double>(state.range(0));
  FrameDrawer drawer;
  const auto content = live_content(scale);
  const auto levels = full_ring();
  const int w = static_cast<int>(520 * scale), h = static_cast<int>(130 * scale);
  for (auto _ : state) {
    auto frame = drawer.draw(content, levels, w, h);
    benchmark::DoNotOptimize(frame);
  }
  // Counts output pixels, before any supersampling: 67600 at scale 1 and 270400 at scale 2.
  state.counters["pixels"] = w * h;
}
BENCHMARK(BM_WorstFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The downscale alone, of the worst frame's large image.
void BM_Downscale(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const int w = 520 * scale, h = 130 * scale, f = supersampling_factor(w, h);
  // The source is f times larger in both directions with 4 bytes a pixel, so its row stride is w *
  // f * 4. With a factor of 2, a 520 x 130 frame needs 1040 x 260 x 4 = 1081600 bytes.
  std::vector<std::uint8_t> large(static_cast<std::size_t>(w * f) * (h * f) * 4, 200);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    // The rounding is capped at half the height. At scale 1 that is 20 against 65, so the cap does
    // not take effect here.
    downscale_rounded(large, w * f * 4, f, w, h, std::min(20.0 * scale, h / 2.0), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Downscale)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The content and levels are set before the loop, which then only copies the state and draws
// nothing. hover is declared before overlay, so it is destroyed after it.
void BM_SettledPass(benchmark::State& state) {
  auto backend = std::make_shared<platform::windows::overlay::FakeOverlayWindowBackend>();
  std::atomic<bool> hover{false};
  NativeOverlay overlay(backend, hover);
  overlay.overlay_show_native(live_content(1.0), 380, 660, 520, 130);
  for (float level : full_ring()) overlay.overlay_push_level(level);
  for (auto _ : state) {
    auto copy = overlay.state();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SettledPass);

// The measurer is made once outside the loop, so its creation is not counted.
void BM_MeasureMessage(benchmark::State& state) {
  auto measurer = make_pango_text_measurer();
  const OverlayContent message{"", "", std::string("Не удалось вставить текст: окно закрыто"), 1.0,
                               OverlayPhase::message};
  for (auto _ : state) {
    auto width = overlay_measure_text(message, *measurer);
    benchmark::DoNotOptimize(width);
  }
}
BENCHMARK(BM_MeasureMessage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
