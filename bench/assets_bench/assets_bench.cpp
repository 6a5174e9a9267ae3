// Serving embedded page files as the web view asks for them: the path rules
// plus a Brotli decode on every request. The largest file of the test page
// table, and the script bundle of the program's real page, whose decoded
// and stored sizes are reported as counters per key and in total.
#include <benchmark/benchmark.h>

#include <string>

#include "asset_tables/desktop_test_page.hpp"
#include "asset_tables/vocarin_page.hpp"
#include "desktop/assets/serve.hpp"

namespace {

void BM_ServeLargestAsset(benchmark::State& state) {
  const auto table = desktop_test_page();
  std::string largest;
  std::size_t largest_size = 0;
  for (const auto& [key, stream] : table.files) {
    auto decoded = desktop::brotli_decode(stream);
    if (decoded && decoded->size() > largest_size) {
      largest_size = decoded->size();
      largest = key;
    }
  }
  for (auto _ : state) {
    auto served = desktop::serve(table, largest);
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * largest_size));
  state.SetLabel(largest);
}
BENCHMARK(BM_ServeLargestAsset);

void BM_ServePageScript(benchmark::State& state) {
  const auto table = vocarin_page();
  std::string script;
  double decoded_total = 0, stored_total = 0;
  std::size_t script_size = 0;
  for (const auto& [key, stream] : table.files) {
    const auto decoded = desktop::brotli_decode(stream);
    const double decoded_size = decoded ? static_cast<double>(decoded->size()) : 0;
    decoded_total += decoded_size;
    stored_total += static_cast<double>(stream.size());
    state.counters["decoded " + key] = decoded_size;
    state.counters["stored " + key] = static_cast<double>(stream.size());
    if (key.ends_with(".js")) {
      script = key;
      script_size = decoded ? decoded->size() : 0;
    }
  }
  state.counters["decoded total"] = decoded_total;
  state.counters["stored total"] = stored_total;
  for (auto _ : state) {
    auto served = desktop::serve(table, script);
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * script_size));
  state.SetLabel(script);
}
BENCHMARK(BM_ServePageScript);

}  // namespace

BENCHMARK_MAIN();
