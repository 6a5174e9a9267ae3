// Hotkey text handling, one keyboard classification against a set of four
// hotkeys (the work done while a grab keeps the keyboard frozen), and the
// X11 path from an XTest press to its KeyEvent (needs a display: run it
// through tools/test.sh --bench keys/keys_bench).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "classify.hpp"
#include "platform/input/fake/fake_host.hpp"
#include "platform/input/vk.hpp"
#include "tolvo_keys/keys.hpp"
#include "tolvo_keys/listener.hpp"

// Xlib's macros clash with other headers: last.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace tolvo_keys;

void BM_ParseHotkey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_hotkey("Ctrl + Alt + Z"));
}
BENCHMARK(BM_ParseHotkey);

void BM_FormatHotkey(benchmark::State& state) {
  const Hotkey h = *parse_hotkey("ctrl_left+shift+f9");
  for (auto _ : state) benchmark::DoNotOptimize(format_hotkey(h));
}
BENCHMARK(BM_FormatHotkey);

void BM_ClassifyKeyboard(benchmark::State& state) {
  auto input = std::make_shared<platform::input::fake::FakeInput>();
  auto host = *platform::input::fake::factory(input)();
  auto blocking = std::make_shared<BlockingSet>();
  for (auto text : {"F9", "Escape", "ctrl+alt+z", "ctrl+alt+y"}) blocking->insert(*parse_hotkey(text));
  auto [tx, rx] = platform::channel::unbounded<KeyEvent>();
  detail::HookState hs{std::move(tx), blocking, host.get(), {}, false, false};
  const platform::input::KeyboardRecord press{platform::input::WM_KEYDOWN, platform::input::VK_F1 + 8, 0x43, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(detail::classify_keyboard_event(hs, press));
    (void)rx.try_recv();
  }
}
BENCHMARK(BM_ClassifyKeyboard);

// Waits for the listener's next event with the given direction; false after
// five seconds.
bool next_event(KeyListener& listener, bool down) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto e = poll_capture_event(listener)) {
      if (e->is_key_down == down) return true;
    } else {
      std::this_thread::yield();
    }
  }
  return false;
}

void BM_X11PressToKeyEvent(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("needs a display (tools/test.sh --bench keys/keys_bench)");
    return;
  }
  auto listener = spawn_key_listener();
  Display* dpy = XOpenDisplay(nullptr);
  if (!listener || dpy == nullptr) {
    state.SkipWithError("no listener or display");
    if (dpy != nullptr) XCloseDisplay(dpy);
    return;
  }
  const unsigned code = XKeysymToKeycode(dpy, XK_F6);
  for (auto _ : state) {
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XFlush(dpy);
    if (!next_event(*listener, true)) {
      state.SkipWithError("the press never arrived");
      break;
    }
    state.PauseTiming();
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XFlush(dpy);
    const bool released = next_event(*listener, false);
    state.ResumeTiming();
    if (!released) {
      state.SkipWithError("the release never arrived");
      break;
    }
  }
  XCloseDisplay(dpy);
}
BENCHMARK(BM_X11PressToKeyEvent)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
