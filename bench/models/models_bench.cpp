// Loading the built-in catalog (once at start-up), and the model list over
// the catalog and 200 custom files (the tray rebuilds its menu with it on
// the main thread after every model state event).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <format>
#include <fstream>

#include "models/catalog/catalog.hpp"
#include "models/manager/manager.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vocarin::models;

void BM_LoadBuiltinCatalog(benchmark::State& state) {
  for (auto _ : state) {
    auto catalog = load_builtin_catalog();
    if (!catalog) state.SkipWithError(catalog.error().c_str());
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_LoadBuiltinCatalog)->Unit(benchmark::kMicrosecond);

void BM_ListModels(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "vocarin-models-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path root = pattern;
  auto catalog = load_builtin_catalog();
  auto manager = ModelManagerImpl::create({}, root / "models", std::move(*catalog));
  if (!manager) {
    state.SkipWithError(manager.error().c_str());
    return;
  }
  for (int k = 0; k < state.range(0); ++k)
    std::ofstream(root / "models" / "custom" / std::format("custom-model-{:03}.gguf", k)) << "gguf";
  for (auto _ : state) {
    auto list = (*manager)->list_models("whisper-tiny");
    benchmark::DoNotOptimize(list);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_ListModels)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
