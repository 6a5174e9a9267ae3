// The hotkey part of a settings save, which runs on the UI thread inside
// update_setting: register_bindings with all three registered slots
// changed (two binding sets taken in turn), over a hotkey manager on the
// fake hook host; and checking one binding text.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/input/fake/fake_host.hpp"
#include "shortcuts/service.hpp"

namespace {

using namespace vocarin;
using namespace vocarin::shortcuts;

void BM_RegisterBindingsAllChanged(benchmark::State& state) {
  auto input = std::make_shared<platform::input::fake::FakeInput>();
  auto manager = tolvo_keys::spawn_listener(platform::input::fake::factory(input));
  if (!manager) {
    state.SkipWithError("no listener");
    return;
  }
  ShortcutRecord record(std::move(*manager), *validate_hotkey("Escape"));
  const settings::ShortcutBindings sets[2] = {{"ctrl+shift+F2", "Escape", "ctrl+shift+F3", "ctrl+shift+F4"},
                                              {"F5", "Escape", "alt+F6", "super+F7"}};
  std::size_t i = 0;
  for (auto _ : state) {
    auto done = register_bindings(record, sets[i++ % 2]);
    if (!done) state.SkipWithError(done.error().c_str());
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_RegisterBindingsAllChanged);

void BM_ValidateHotkey(benchmark::State& state) {
  const char* texts[] = {" ctrl+alt+z ", "F9", "shift_left+super+mousex1", "alt+f4"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(validate_hotkey(texts[i++ % 4]));
}
BENCHMARK(BM_ValidateHotkey);

}  // namespace

BENCHMARK_MAIN();
