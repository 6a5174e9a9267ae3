// How long the settings window takes to show its Settings screen: the page
// host on a private display, "main" shown, the page reloaded per iteration.
// The iteration time is the page's own mark "vocarin:settings-ready" (the
// Settings screen rendered with its loaded settings, after the next frame);
// the navigation entry's responseEnd and domContentLoadedEventEnd and the
// mark "vocarin:app-rendered" are counters (milliseconds from the start of
// the navigation). WebKitGTK reports no paint timing entries, hence the
// marks; animation frames run only while the window is shown.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "kit/desktop/page_host.hpp"

namespace {

using json = nlohmann::json;

void BM_SettingsFirstPaint(benchmark::State& state) {
  testkit::PrivateDisplay display;
  if (!display.ok()) return state.SkipWithError(("no display: " + display.error()).c_str());
  testkit::PageHost host(display);
  if (!host.ready() || !host.show()) return state.SkipWithError("the page host did not start");
  const std::string ready = "performance.getEntriesByName('vocarin:settings-ready').length > 0";
  if (!host.wait_for(ready, std::chrono::seconds(30))) return state.SkipWithError("the first load never got ready");

  double response = 0, dom = 0, app = 0, settings = 0;
  for (auto _ : state) {
    const json origin = host.eval("return performance.timeOrigin;");
    host.eval("setTimeout(() => location.reload(), 0); return 0;");
    if (!host.wait_for("performance.timeOrigin !== " + origin.dump() + " && " + ready, std::chrono::seconds(30))) {
      return state.SkipWithError("a reload never got ready");
    }
    const json t = host.eval(
        "const nav = performance.getEntriesByType('navigation')[0];"
        "const mark = (n) => performance.getEntriesByName(n)[0].startTime;"
        "return [nav.responseEnd, nav.domContentLoadedEventEnd, mark('vocarin:app-rendered'),"
        " mark('vocarin:settings-ready')];");
    if (!t.is_array() || t.size() != 4) return state.SkipWithError("the timings could not be read");
    response += t[0].get<double>();
    dom += t[1].get<double>();
    app += t[2].get<double>();
    settings += t[3].get<double>();
    state.SetIterationTime(t[3].get<double>() / 1000.0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["response_end_ms"] = response / n;
  state.counters["dom_content_loaded_ms"] = dom / n;
  state.counters["app_rendered_ms"] = app / n;
  state.counters["settings_ready_ms"] = settings / n;
}
BENCHMARK(BM_SettingsFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
