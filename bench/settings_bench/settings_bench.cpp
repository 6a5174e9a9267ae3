// The settings write path with the largest lists the rules allow, and the
// snapshot taken at every hotkey press.
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "settings/changes.hpp"
#include "settings/normalize.hpp"
#include "settings/tests/fakes.hpp"

namespace fs = std::filesystem;
using namespace vocarin::settings;

namespace {

// The target is counted in bytes, n times the size of the piece, and whole pieces are added until
// it is reached, so a multi-byte letter is never split but the end may overshoot. letters("a", 5,
// 12) gives "12aaa". The leading number keeps strings of one list distinct, as the pieces used
// here hold no digits.
std::string letters(std::string_view piece, std::size_t n, std::size_t seed) {
  std::string s = std::to_string(seed);
  while (s.size() < n * piece.size()) s += piece;
  return s;
}

// 500 words of 100, 500 rules of 200 + 200 and 500 snippets of 5000 code
// points, all distinct, so normalisation keeps every entry.
Settings largest() {
  Settings s = Settings::defaults();
  for (std::size_t i = 0; i < kListSize; ++i) {
    s.custom_words.push_back(letters("ж", kWordLength, i));
    s.replacements.push_back({letters("a", kRuleSideLength, i), letters("б", kRuleSideLength, i)});
    s.snippets.push_back({letters("t", kTriggerLength, i), letters("текст ", kSnippetTextLength, i)});
  }
  // The record is returned already normalised, so BM_NormalizeLargest times a pass over clean
  // input.
  return normalize_settings(s);
}

struct Fixture {
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "settings_bench.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the path must be a writable string and is
    // read only afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    app = std::make_unique<testing::TestApp>(SettingsStore::load(dir / "settings.json"), true);
    record = largest();
    std::lock_guard lock(settings_write_lock());
    // The record is saved once here, so the timed loops start from a store that already holds the
    // largest lists. A failure aborts, since the figures would otherwise describe a smaller
    // record.
    if (!apply_settings(app->handle(), *app->store, record)) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
  fs::path dir;
  std::unique_ptr<testing::TestApp> app;
  Settings record;
};

void BM_ApplySettingsLargest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // The write lock is taken in each pass, as the constructor also does around apply_settings, so
    // its uncontended cost is part of the figure.
    std::lock_guard lock(settings_write_lock());
    auto saved = apply_settings(f.app->handle(), *f.app->store, f.record);
    std::string answer = serialize_settings(*saved);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ApplySettingsLargest)->Unit(benchmark::kMillisecond);

void BM_NormalizeLargest(benchmark::State& state) {
  const Settings record = largest();
  for (auto _ : state) benchmark::DoNotOptimize(normalize_settings(record));
}
BENCHMARK(BM_NormalizeLargest)->Unit(benchmark::kMillisecond);

void BM_SerializeLargest(benchmark::State& state) {
  const Settings record = largest();
  for (auto _ : state) benchmark::DoNotOptimize(serialize_settings(record));
}
BENCHMARK(BM_SerializeLargest)->Unit(benchmark::kMillisecond);

void BM_SettingsSnapshotLargest(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) benchmark::DoNotOptimize(settings_snapshot(f.app->handle()));
}
BENCHMARK(BM_SettingsSnapshotLargest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
