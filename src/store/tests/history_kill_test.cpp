// The history and statistics database against kills: a child process
// records dictations (the history row and the day's figures in one
// transaction, as the dictation pipeline does) and is killed with SIGKILL
// at moments drawn from a seeded generator. After every kill the database
// opens without being moved aside and holds a prefix of the recorded
// entries, none half-written, and figures that are exactly the sum of the
// kept entries.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "history/history_store.hpp"
#include "platform/files/fake_files.hpp"
#include "stats/stats.hpp"
#include "store/tests/db_kit.hpp"

namespace fs = std::filesystem;
using namespace vocarin;
using platform::files::FakeFiles;
using platform::files::FileOp;

namespace {

// Entry k has k % 7 + 1 words.
std::string entry_text(int k) {
  std::string text = "запись" + std::to_string(k);
  for (int w = 0; w < k % 7; ++w) text += " слово";
  return text;
}

TEST(HistoryKill, KilledRecorderLeavesPrefixAndMatchingTotals) {
  store::testing::TempDir dir;
  const fs::path path = dir / "vocarin.db";
  const history::RetentionRule keep{100000, settings::HistoryRetention::preserve_limit};
  std::mt19937 random(1215);
  std::uniform_int_distribution<int> moment_us(500, 30000);
  constexpr int kKills = 200;
  int recorded = 0;
  std::uint32_t counted = 0, counted_words = 0;
  int uncounted = 0;  // kills after which an entry and its figures differ
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto db = store::open_history_db_at_setup(path);
      if (!db) ::_exit(3);
      auto listed = history::list_entries(*db);
      if (!listed) ::_exit(4);
      for (int k = static_cast<int>(listed->size());; ++k) {
        const std::string text = entry_text(k);
        history::NewHistoryEntry entry;
        entry.text = text;
        entry.audio_seconds = 1.0f;
        if (!history::record_dictation(*db, entry, keep, 0.0f)) ::_exit(5);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder stopped by itself with " << status;

    FakeFiles files;
    auto db = store::open_history_db_at_setup(path, files);
    ASSERT_TRUE(db) << db.error();
    for (const auto& call : files.calls()) ASSERT_NE(call.op, FileOp::rename_noreplace) << "kill " << kill;
    auto entries = history::list_entries(*db);
    ASSERT_TRUE(entries) << entries.error();
    const int n = static_cast<int>(entries->size());
    ASSERT_GE(n, recorded) << "kill " << kill << " lost entries";
    for (int k = 0; k < n; ++k) {
      // Newest first.
      ASSERT_EQ((*entries)[static_cast<std::size_t>(n - 1 - k)].text, entry_text(k)) << "kill " << kill;
    }
    // Every entry new since the last kill is counted with it.
    auto summary = stats::summarize(*db, 40);
    ASSERT_TRUE(summary) << summary.error();
    const auto& total = summary->total;
    std::uint32_t new_words = 0;
    for (int k = recorded; k < n; ++k) new_words += stats::count_words(entry_text(k));
    const bool matches = total.count == counted + static_cast<std::uint32_t>(n - recorded) &&
                         total.words == counted_words + new_words;
    EXPECT_TRUE(matches) << "kill " << kill << ": " << n << " entries, " << total.count << " counted";
    if (!matches) ++uncounted;
    counted = total.count;
    counted_words = total.words;
    recorded = n;
  }
  std::printf("history: %d kills survived, %d entries kept, none lost or half-written; "
              "%d kills left an entry without its figures\n", kKills, recorded, uncounted);
  EXPECT_GT(recorded, 0);
}

}  // namespace
