// get_history's cost over a large table (no row limit), and one stored
// dictation with its prune when the limit keeps 1000 rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "history/history_store.hpp"
#include "lib/base/wire/record.hpp"
#include "store/history_db.hpp"

namespace {

using vocarin::history::NewHistoryEntry;
using vocarin::history::RetentionRule;
using vocarin::settings::HistoryRetention;

// Declared before the database in each benchmark, so it is destroyed after it: the database closes
// first, then its files go.
struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocarin-bench-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so `dir` can only be taken from `pattern` afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
};

vocarin::store::HistoryDb open_db(const Scratch& scratch) {
  auto db = vocarin::store::open_history_db_at_setup(scratch.dir / "vocarin.db");
  if (!db) std::abort();
  return std::move(*db);
}

const std::string kText =
    "Это обычная диктовка средней длины, с запятыми и точкой в конце, чтобы строка была похожа на настоящую.";

// One transaction spans all the inserts, so the setup pays for one commit instead of one for each
// row.
void fill(vocarin::store::HistoryDb& db, int rows) {
  const RetentionRule keep_all{0, HistoryRetention::never};
  db.locked([](vocarin::store::Connection& c) { (void)c.execute_batch("BEGIN"); });
  for (int i = 0; i < rows; ++i) {
    NewHistoryEntry entry{.text = kText, .language = "ru", .model = "whisper-small", .audio_seconds = 4.25f};
    if (!vocarin::history::insert_entry(db, entry, keep_all)) std::abort();
  }
  db.locked([](vocarin::store::Connection& c) { (void)c.execute_batch("COMMIT"); });
}

void BM_GetHistoryAndSerialise(benchmark::State& state) {
  Scratch scratch;
  auto db = open_db(scratch);
  // Filling happens ahead of the timed loop, which then only reads.
  fill(db, static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto entries = vocarin::history::list_entries(db);
    if (!entries) std::abort();
    std::string json = vocarin::wire::write(*entries);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  // The table doesn't change inside the loop, so the size from the last iteration stands for each
  // of them.
  state.counters["json_bytes"] = static_cast<double>(bytes);
  // Items are rows: with Arg(10000), each iteration counts as 10000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetHistoryAndSerialise)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RecordWithPrune(benchmark::State& state) {
  Scratch scratch;
  auto db = open_db(scratch);
  const auto kept = static_cast<std::uint32_t>(state.range(0));
  // The table starts exactly at the limit, so already the first timed insert makes row 1001 and
  // leaves one to prune.
  fill(db, static_cast<int>(kept));
  const RetentionRule rule{kept, HistoryRetention::preserve_limit};
  for (auto _ : state) {
    NewHistoryEntry entry{.text = kText, .language = "ru", .model = "whisper-small", .audio_seconds = 4.25f};
    // Unlike in `fill`, no surrounding transaction is open here, so the cost of committing is part
    // of each measurement.
    if (!vocarin::history::insert_entry(db, entry, rule)) std::abort();
  }
}
BENCHMARK(BM_RecordWithPrune)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
