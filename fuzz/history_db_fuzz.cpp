// "vocarin.db" as start-up opens it: the bytes are the database file, then
// the setup's open (header check, move-aside of a foreign or damaged file,
// migrations, newer-schema check, reopen). When it opens, the history and
// the statistics answer, and a new dictation is stored, listed and counted (unless
// the file is damaged where the open does not read). A file moved aside
// keeps its bytes.
#include "data_folder.hpp"
#include "fuzz_kit.hpp"
#include "history/history_store.hpp"
#include "platform/files/fake_files.hpp"
#include "stats/stats.hpp"
#include "store/history_db.hpp"

#include <cmath>

namespace fs = std::filesystem;
namespace store = vocarin::store;

namespace {

// The folder of "vocarin.db", kept across inputs and emptied before each.
fuzzkit::DataFolder* folder = nullptr;

// The raw sum of the day rows' counts (the figures saturate, and a file
// may hold any number there); nothing when the table cannot be read.
std::optional<double> dictations_counted(store::HistoryDb& db) {
  return db.locked([](store::Connection& conn) -> std::optional<double> {
    auto stmt = conn.prepare("SELECT total(count) FROM stats_days");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_double(0);
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static fuzzkit::DataFolder data("data", "vocarin.db");
  folder = &data;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  folder->empty();
  const fs::path& path = folder->file();
  const std::string_view original = fuzzkit::as_text(data, size);
  folder->write(original);

  platform::files::FakeFiles files;
  store::Clock clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000)); });
  auto db = store::open_history_db_at_setup(path, files, clock);

  // A foreign file is moved aside before the database library opens it:
  // its bytes are kept exactly.
  const bool foreign = !original.empty() && !original.starts_with(std::string_view("SQLite format 3\0", 16));
  if (foreign) {
    bool kept = false;
    for (const auto& call : files.calls()) {
      if (call.op == platform::files::FileOp::rename_noreplace && call.path == path) {
        kept = kept || folder->holds(call.to.c_str(), original);
      }
    }
    FUZZ_CHECK(kept, "a foreign file is moved aside with its bytes");
  }
  if (!db) {
    FUZZ_CHECK(!db.error().empty(), "a failed open says why");
    return 0;
  }

  auto before = vocarin::history::list_entries(*db);
  (void)vocarin::stats::summarize(*db, 40);
  const auto counted_before = dictations_counted(*db);
  vocarin::history::RetentionRule keep_all{1000, vocarin::settings::HistoryRetention::preserve_limit};
  vocarin::history::NewHistoryEntry entry;
  entry.text = "проверка записи";
  entry.audio_seconds = 1.5f;
  auto inserted = vocarin::history::record_dictation(*db, entry, keep_all, 0.2f);
  if (before && inserted) {
    FUZZ_CHECK(*inserted, "a dictation with a history limit stores its row");
    auto after = vocarin::history::list_entries(*db);
    // The open reads only the header, the version and what migrating
    // touches: damage elsewhere in the file surfaces at the first query
    // that reads it, as SQLite's own corruption text.
    if (!after && after.error().find("malformed") != std::string::npos) return 0;
    FUZZ_CHECK(after.has_value(), "the history lists after a stored dictation");
    bool found = false;
    for (const auto& e : *after) found = found || e.text == entry.text;
    FUZZ_CHECK(found, "a stored dictation is listed");
    // The row and its figures are one write.
    const auto counted_after = dictations_counted(*db);
    if (counted_before && counted_after && std::abs(*counted_before) < 1e15)
      FUZZ_CHECK(*counted_after == *counted_before + 1, "a stored dictation is counted");
  }
  return 0;
}
