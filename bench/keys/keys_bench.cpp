// Hotkey text handling, and one keyboard classification against a set of
// four hotkeys: the work done while a grab keeps the keyboard frozen.
#include <benchmark/benchmark.h>

#include "classify.hpp"
#include "platform/input/fake/fake_host.hpp"
#include "platform/input/vk.hpp"
#include "tolvo_keys/keys.hpp"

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

}  // namespace

BENCHMARK_MAIN();
