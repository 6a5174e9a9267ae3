/*
 * Keeps dictation statistics as one row of running sums per day and derives speeds and time saved
 * from them when asked. A finished dictation has its words counted and is added to the current
 * local day; a summary reads the sums twice, over all days and for today. Database work runs
 * inside the history database's lock, and the functions taking an app handle first look that
 * database up, as it may be absent.
 */
#include "stats/stats.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <limits>

#include "settings/changes.hpp"
#include "text/unicode/unicode.hpp"

namespace vocarin::stats {

namespace {

// The first dictation of a day inserts its row with count 1; later ones hit the conflict on day
// and add to it, reusing the same parameters.
constexpr std::string_view kAdd =
    "INSERT INTO stats_days(day, words, seconds, wait, count) VALUES (?1, ?2, ?3, ?4, 1)\n"
    "ON CONFLICT(day) DO UPDATE SET\n"
    "words = words + ?2, seconds = seconds + ?3, wait = wait + ?4, count = count + 1";

// A null ?1 sums every day, otherwise just the one given. SUM over no rows is NULL, hence the
// COALESCE to zero.
constexpr std::string_view kSums =
    "SELECT COALESCE(SUM(words),0), COALESCE(SUM(count),0),\n"
    "COALESCE(SUM(seconds),0.0), COALESCE(SUM(wait),0.0)\n"
    "FROM stats_days WHERE ?1 IS NULL OR day = ?1";

constexpr std::string_view kReset = "DELETE FROM stats_days";

constexpr double kU32Max = std::numeric_limits<std::uint32_t>::max();

// Not a number and negative values become 0, values above the range its top.
std::uint32_t to_u32(double x) {
  // The range is checked first because converting a NaN or an out-of-range double to an integer is
  // undefined.
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

std::uint32_t saturate(std::int64_t sum) {
  if (sum <= 0) return 0;
  return sum > static_cast<std::int64_t>(kU32Max) ? std::numeric_limits<std::uint32_t>::max()
                                                  : static_cast<std::uint32_t>(sum);
}

// Rounds to the nearest integer, halves away from zero.
double rnd(double x) { return std::round(x); }

// A single NaN or negative value would otherwise distort the day's running sum for good.
double non_negative(float value) { return std::isnan(value) || value < 0 ? 0.0 : static_cast<double>(value); }

}  // namespace

// Counts the steps from white space into a word, so runs of spaces and leading ones add nothing: "
// hi there" gives 2.
std::uint32_t count_words(std::string_view text) {
  std::uint32_t words = 0;
  bool in_word = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit offsets, so text beyond INT32_MAX bytes is not counted.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t at = 0;
  while (at < length) {
    UChar32 c;
    U8_NEXT(bytes, at, length, c);
    // c is negative for malformed UTF-8, which thus counts as part of a word.
    const bool white = c >= 0 && settings::is_white_space(static_cast<char32_t>(c));
    if (!white && !in_word && words < std::numeric_limits<std::uint32_t>::max()) ++words;
    in_word = !white;
  }
  return words;
}

// The lower bound also keeps the divisions by this rate in query_stats_totals away from zero.
std::uint32_t clamp_typing_wpm(std::uint32_t wpm) { return std::clamp<std::uint32_t>(wpm, 10, 200); }

// Expects a typing_wpm already clamped, as it divides by it. With 200 words, 100 seconds of speech
// and wait together and a rate of 50, dictation_wpm is 120, saved_seconds is 200 / 40 * 60 - 100 =
// 200 and speedup is 2.4.
store::SqlResult<StatsTotals> query_stats_totals(store::Connection& connection,
                                                 const std::optional<std::string>& day,
                                                 std::uint32_t typing_wpm) {
  auto stmt = connection.prepare(kSums);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, day); !bound) return std::unexpected(std::move(bound.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));

  std::int64_t w = 0, c = 0;
  double s = 0, a = 0;
  if (*row) {
    w = stmt->column_int64(0);
    c = stmt->column_int64(1);
    s = stmt->column_double(2);
    a = stmt->column_double(3);
  }

  const double p = typing_wpm;
  const double words = static_cast<double>(w);
  const double t = s + a;
  // Without any time recorded the speed is 0 rather than a division by zero.
  const double v = t > 0 ? (words / t) * 60 : 0;
  StatsTotals totals;
  totals.words = saturate(w);
  totals.count = saturate(c);
  totals.dictation_seconds = to_u32(rnd(t));
  totals.dictation_wpm = to_u32(rnd(v));
  // Typing time is reckoned at 0.8 of the given rate; dictation slower than that saves 0, never a
  // negative time.
  totals.saved_seconds = to_u32(std::max(rnd((words / (0.8 * p)) * 60 - t), 0.0));
  // Scaling by 10 around the rounding keeps one decimal.
  totals.speedup = static_cast<float>(rnd((v / p) * 10)) / 10.0f;
  return totals;
}

store::SqlResult<void> add_to_day(store::Connection& connection, std::string_view day, std::uint32_t words,
                                  float seconds, float wait) {
  auto stmt = connection.prepare(kAdd);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  store::SqlResult<void> done = stmt->bind(1, day);
  // Each step runs only if the one before succeeded, so the first error is the one returned.
  if (done) done = stmt->bind(2, static_cast<std::int64_t>(words));
  if (done) done = stmt->bind(3, non_negative(seconds));
  if (done) done = stmt->bind(4, non_negative(wait));
  if (done) done = stmt->run();
  return done;
}

std::expected<void, std::string> add_dictation(store::HistoryDb& db, std::string_view text, float seconds,
                                               float wait) {
  const std::uint32_t words = count_words(text);
  return db.locked([&](store::Connection& connection) -> std::expected<void, std::string> {
    // Text without words succeeds but leaves the day's row alone, so its time and count are not
    // added either.
    if (words == 0) return {};
    if (auto added = add_to_day(connection, db.clock().local_day(), words, seconds, wait); !added)
      return std::unexpected(std::move(added.error().message));
    return {};
  });
}

std::expected<StatsSummary, std::string> summarize(store::HistoryDb& db, std::uint32_t typing_wpm) {
  // Both queries run under one lock, so no dictation added through the same lock can fall between
  // total and today.
  return db.locked([&](store::Connection& connection) -> std::expected<StatsSummary, std::string> {
    StatsSummary summary;
    summary.typing_wpm = clamp_typing_wpm(typing_wpm);
    const std::string today = db.clock().local_day();
    auto total = query_stats_totals(connection, std::nullopt, summary.typing_wpm);
    if (!total) return std::unexpected(total.error().message);
    auto day = query_stats_totals(connection, today, summary.typing_wpm);
    if (!day) return std::unexpected(day.error().message);
    summary.total = *total;
    summary.today = *day;
    return summary;
  });
}

std::expected<void, std::string> reset(store::HistoryDb& db) {
  return db.locked([](store::Connection& connection) -> std::expected<void, std::string> {
    auto stmt = connection.prepare(kReset);
    if (!stmt) return std::unexpected(stmt.error().message);
    if (auto ran = stmt->run(); !ran) return std::unexpected(ran.error().message);
    return {};
  });
}

// Statistics are optional to the caller: without a database nothing is recorded, and a failed
// write is only printed.
void record_stats(const desktop::AppHandle& app, std::string_view text, float seconds, float wait) {
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return;
  auto added = add_dictation(*db, text, seconds, wait);
  if (!added) {
    // One line in one call, written after the mutex was released.
    std::string line = "stats: " + added.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::expected<StatsSummary, std::string> get_stats(const desktop::AppHandle& app) {
  const std::uint32_t typing_wpm = settings::settings_snapshot(app).typing_wpm;
  auto db = app.find_state<store::HistoryDb>();
  // Unlike record_stats, a missing database is reported here, so it can be told apart from totals
  // of zero.
  if (!db) return std::unexpected(std::string(kStatsUnavailable));
  return summarize(*db, typing_wpm);
}

std::expected<void, std::string> reset_stats(const desktop::AppHandle& app) {
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return std::unexpected(std::string(kStatsUnavailable));
  return reset(*db);
}

}  // namespace vocarin::stats
