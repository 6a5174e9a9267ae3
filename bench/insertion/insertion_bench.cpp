// Insertion latency into an x-target client: from the insert_text call
// until the client has logged the whole text. The fixed waits of the
// insertion (the settle after focusing, the settle after the paste chord
// and any extended wait for the paste request) are counted apart, so the
// program's own overhead shows. Needs a display (tools/test.sh --bench
// insertion/insertion_bench gives it one); skips without.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "paste/insert.hpp"
#include "paste/primitives.hpp"
#include "platform/unicode/utf16.hpp"
#include "x_target/x_target.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vocarin;
using Clock = std::chrono::steady_clock;

// Real sleeps, summed.
class CountingSleeper final : public platform::clock::Sleeper {
 public:
  void sleep_for(platform::clock::Duration d) override {
    // Counts are summed as they come; `run` divides them by 1e6 to get milliseconds, so it takes
    // them as nanoseconds.
    slept += d.count();
    platform::clock::real_sleeper().sleep_for(d);
  }
  // Atomic, so a wait on one thread can be added while another reads the sum.
  std::atomic<std::int64_t> slept{0};
};

CountingSleeper g_sleeper;        // the insertion's own waits
// Kept apart from g_sleeper because this one goes to the injector and the other to the
// PasteSystem; `run` can then report and subtract each on its own.
CountingSleeper g_remap_sleeper;  // the settles between batches of remapped keycodes

paste::PasteSystem& sys() {
  // Built on the first call and shared by all benchmarks here. Callers check have_display() first,
  // so no X11 part is made without a display.
  static paste::PasteSystem s{platform::clipboard::make_x11_clipboard(), platform::input::make_x11_injector(g_remap_sleeper),
                              platform::input::system_key_state(), platform::windows::focus::make_x11_focus(),
                              &platform::clock::boot_clock(), &g_sleeper};
  return s;
}

bool have_display() {
  static const bool ok = [] {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XCloseDisplay(d);
    return true;
  }();
  return ok;
}

// Keycodes without keysyms, read before the first remap.
int spare_keycodes() {
  // Counted once and cached: `run` asks for it ahead of its first insertion, and a later count
  // could include keycodes that remapping has filled.
  static const int n = [] {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return 0;
    int min = 0, max = 0, per = 0, count = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    for (int kc = 0; syms != nullptr && kc <= max - min; ++kc) {
      bool empty = true;
      // The mapping is one flat array with `per` keysyms for each keycode, starting at `min`. With
      // per = 7, keycode min + 2 owns entries 14 to 20, and it is spare only if all of them are
      // NoSymbol.
      for (int l = 0; l < per; ++l) empty = empty && syms[kc * per + l] == NoSymbol;
      count += empty;
    }
    if (syms != nullptr) XFree(syms);
    XCloseDisplay(d);
    return count;
  }();
  return n;
}

// `n` counts UTF-16 units, not characters. For n = 200 the loop stops at 198 letters and the emoji
// adds a surrogate pair, giving 200 units but 199 code points.
std::string cyrillic_text(std::size_t n) {
  const std::u16string letters = u"съешь же ещё этих мягких французских булок да выпей чаю ";
  std::u16string units;
  while (units.size() + 2 < n) units += letters[units.size() % letters.size()];
  units += u"😀";
  return platform::unicode::utf16_to_utf8(units);
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are passed over, so a two-byte Cyrillic
  // letter and the four-byte emoji each count once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Runs one insertion per iteration and waits until the target logged it.
void run(benchmark::State& state, settings::PasteMethod method, std::size_t length) {
  if (!have_display()) {
    state.SkipWithError("no X display: run through tools/test.sh --bench insertion/insertion_bench");
    return;
  }
  state.counters["spare_keycodes"] = spare_keycodes();
  testkit::XTarget other({"--title", "elsewhere", "--geometry", "200x200+500+0"});
  testkit::XTarget target({"--title", "bench"});
  if (!other.ready() || !target.ready() || !target.sync()) {
    state.SkipWithError("x-target did not start");
    return;
  }
  auto s = settings::Settings::defaults();
  s.paste_method = method;
  const std::string text = method == settings::PasteMethod::direct ? cyrillic_text(length) : std::string(length, 'a');
  // The number of key presses that ends the wait for the direct method: 199 for a length of 200,
  // 4999 for 5000. A paste ends with a single event instead.
  const std::size_t chars = code_points(text);
  double fixed_ms = 0, remap_ms = 0, total_ms = 0;
  for (auto _ : state) {
    target.clear();
    // Another window in front first, so the insertion focuses the target.
    other.command("focus");
    // The focus change is done before the clock is read, so it stays out of the measured time.
    other.sync();
    // The sleepers keep adding up over all iterations and benchmarks, so each iteration works with
    // differences from these readings.
    const std::int64_t slept_before = g_sleeper.slept, remap_before = g_remap_sleeper.slept;
    const auto start = Clock::now();
    auto result = paste::insert_text(sys(), target.window(), text, s, [] { return true; });
    std::size_t seen = 0;
    const auto done = target.wait_for(
        [&](const nlohmann::json& e) {
          const std::string name = e.value("event", "");
          if (name == "paste") return true;
          // The order of the && matters: `seen` grows only for key presses, so other events in the
          // log can't end the wait early.
          return name == "key_press" && ++seen == chars;
        },
        60s);
    const auto end = Clock::now();
    // A null event means the wait ran out. The error text is read only when the insertion itself
    // failed, since a successful result holds none.
    if (!result || done.is_null()) {
      state.SkipWithError(result ? "the text did not arrive" : result.error().c_str());
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    const double waits = (g_sleeper.slept - slept_before) / 1e6;
    remap_ms += (g_remap_sleeper.slept - remap_before) / 1e6;
    // The benchmarks calling this use manual time, which is given in seconds. It includes the
    // waits; only the counters below separate them.
    state.SetIterationTime(ms / 1000.0);
    total_ms += ms;
    fixed_ms += waits;
  }
  if (state.iterations() > 0) {
    state.counters["fixed_waits_ms"] = fixed_ms / static_cast<double>(state.iterations());
    state.counters["remap_settles_ms"] = remap_ms / static_cast<double>(state.iterations());
    // What remains after both kinds of wait: a mean of 130 ms with 100 ms fixed and 20 ms of remap
    // settles gives 10 ms.
    state.counters["overhead_ms"] = (total_ms - fixed_ms - remap_ms) / static_cast<double>(state.iterations());
  }
}

void BM_CtrlV200(benchmark::State& state) { run(state, settings::PasteMethod::ctrl_v, 200); }
void BM_Direct200(benchmark::State& state) { run(state, settings::PasteMethod::direct, 200); }
void BM_Direct5000(benchmark::State& state) { run(state, settings::PasteMethod::direct, 5000); }

void BM_ClipboardRoundTrip(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no X display");
    return;
  }
  const std::string text = cyrillic_text(200);
  for (auto _ : state) {
    if (!paste::set_clipboard_text(sys(), text)) {
      state.SkipWithError("set failed");
      break;
    }
    // Writing and reading back are both timed, and each iteration saves the text it has just set.
    benchmark::DoNotOptimize(paste::save_clipboard(sys()));
  }
}

// Manual time leaves out the focus switching between insertions. The iteration counts are fixed
// because each one includes real sleeps, and the long text gets only 3.
BENCHMARK(BM_CtrlV200)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct200)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Direct5000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClipboardRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
