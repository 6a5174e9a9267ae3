// The manager thread's work for one key event: the registry lock, the match
// against every registration with the bookkeeping of held hotkeys, and the
// send to the application, with 4 and with 40 registrations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/channel/channel.hpp"
#include "tolvo_keys/manager.hpp"

namespace {

using namespace tolvo_keys;

void fill(HotkeyRegistry& registry, int count) {
  std::vector<std::string> texts{"F9", "Escape", "ctrl+alt+z", "ctrl+alt+y"};
  // The four bindings, then ctrl+shift+a..z and alt+f1..f12 as needed.
  for (int i = 0; static_cast<int>(texts.size()) < count; ++i)
    texts.push_back(i < 26 ? "ctrl+shift+" + std::string(1, static_cast<char>('a' + i))
                           : "alt+f" + std::to_string(i - 25));
  texts.resize(static_cast<std::size_t>(count));
  for (const auto& text : texts) registry.hotkeys.emplace(HotkeyId{registry.next_id++}, *parse_hotkey(text));
}

void BM_ManagerMatch(benchmark::State& state) {
  HotkeyRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  auto [tx, rx] = platform::channel::unbounded<HotkeyEvent>();
  // A press and a release of Ctrl+Alt+Z, in turn: one event each, always
  // with a match to record and to send.
  const KeyEvent press{std::nullopt, Modifiers{Modifiers::CTRL_LEFT | Modifiers::ALT_LEFT}, true, Key::Z};
  const KeyEvent release{std::nullopt, Modifiers{Modifiers::CTRL_LEFT | Modifiers::ALT_LEFT}, false, Key::Z};
  std::vector<HotkeyEvent> queued;
  bool down = true;
  for (auto _ : state) {
    queued.clear();
    {
      std::lock_guard lock(registry.mutex);
      registry.match(down ? press : release, queued);
      for (const auto& e : queued) (void)tx.send(e);
    }
    down = !down;
    while (rx.try_recv()) {
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ManagerMatch)->Arg(4)->Arg(40);

// A key no hotkey uses: the common case while the user types.
void BM_ManagerMatchNoHit(benchmark::State& state) {
  HotkeyRegistry registry;
  fill(registry, static_cast<int>(state.range(0)));
  const KeyEvent press{std::nullopt, Modifiers{}, true, Key::K};
  std::vector<HotkeyEvent> queued;
  for (auto _ : state) {
    queued.clear();
    std::lock_guard lock(registry.mutex);
    registry.match(press, queued);
    benchmark::DoNotOptimize(queued.data());
  }
}
BENCHMARK(BM_ManagerMatchNoHit)->Arg(4)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
