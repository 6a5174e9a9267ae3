// Serving the largest file of the test page table: the path rules plus a
// Brotli decode on every request, as the web view asks for it.
#include <benchmark/benchmark.h>

#include "asset_tables/desktop_test_page.hpp"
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

}  // namespace

BENCHMARK_MAIN();
