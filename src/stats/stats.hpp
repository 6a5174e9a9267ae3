// Daily statistics: one row per local calendar day in `stats_days`, summed
// per period and turned into the figures of the Statistics screen.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "lib/base/wire/record.hpp"
#include "store/history_db.hpp"
#include "store/sqlite.hpp"

namespace vocarin::stats {

inline constexpr std::string_view kStatsUnavailable = "Статистика недоступна";

struct StatsTotals {
  std::uint32_t words = 0;
  std::uint32_t count = 0;
  std::uint32_t dictation_seconds = 0;
  std::uint32_t saved_seconds = 0;
  std::uint32_t dictation_wpm = 0;
  float speedup = 0.0f;

  friend bool operator==(const StatsTotals&, const StatsTotals&) = default;
};

VOC_RECORD(StatsTotals, "src/stats", "",
           VOC_FIELD(words, ""),
           VOC_FIELD(count, ""),
           VOC_FIELD(dictation_seconds, ""),
           VOC_FIELD(saved_seconds, ""),
           VOC_FIELD(dictation_wpm, ""),
           VOC_FIELD(speedup, "Times faster than typing at the configured speed."))

struct StatsSummary {
  StatsTotals total;
  StatsTotals today;
  std::uint32_t typing_wpm = 0;

  friend bool operator==(const StatsSummary&, const StatsSummary&) = default;
};

VOC_RECORD(StatsSummary, "src/stats", "",
           VOC_FIELD(total, ""),
           VOC_FIELD(today, ""),
           VOC_FIELD(typing_wpm, ""))

// Maximal runs of characters outside Unicode White_Space, read as UTF-8 (a
// byte that starts no valid sequence counts as a word character).
std::uint32_t count_words(std::string_view text);

// The typing speed the figures use: 10..200 words per minute.
std::uint32_t clamp_typing_wpm(std::uint32_t wpm);

// The figures of one period: all days when `day` is empty, else that day.
// Call with the database mutex held; `typing_wpm` is already clamped.
store::SqlResult<StatsTotals> query_stats_totals(store::Connection& connection,
                                                 const std::optional<std::string>& day,
                                                 std::uint32_t typing_wpm);

// Adds one dictation of `words` words to `day`'s row: the one statement
// every writer of the figures runs. Call with the database mutex held;
// NaN or negative seconds count as 0.
store::SqlResult<void> add_to_day(store::Connection& connection, std::string_view day, std::uint32_t words,
                                  float seconds, float wait);

// Adds one dictation to today's row (nothing when the text has no words);
// NaN or negative seconds count as 0.
std::expected<void, std::string> add_dictation(store::HistoryDb& db, std::string_view text, float seconds,
                                               float wait);

// Both periods in one hold of the mutex.
std::expected<StatsSummary, std::string> summarize(store::HistoryDb& db, std::uint32_t typing_wpm);

// Deletes every day.
std::expected<void, std::string> reset(store::HistoryDb& db);

// Counts a finished dictation into today's row; a failure is written to
// standard error, never returned; without a database nothing happens.
void record_stats(const desktop::AppHandle& app, std::string_view text, float seconds, float wait);

// Command bodies.
std::expected<StatsSummary, std::string> get_stats(const desktop::AppHandle& app);
std::expected<void, std::string> reset_stats(const desktop::AppHandle& app);

}  // namespace vocarin::stats
