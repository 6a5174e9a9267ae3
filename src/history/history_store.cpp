/*
 * Runs the history operations as SQL on one shared connection, with every statement executed
 * inside a db.locked call. Writes go through change, which prepares, binds, runs and reports the
 * changed rows; an insert is followed by prune, which turns the retention rule into at most one
 * DELETE. record_dictation wraps the same insert and prune, plus the day's figures, in a
 * transaction, while insert_entry runs them bare. Helpers pass the database's error object along,
 * and the public functions reduce it to its message.
 */
#include "history/history_store.hpp"

#include <format>
#include <limits>

#include "stats/stats.hpp"

namespace vocarin::history {

namespace {

using settings::HistoryRetention;
using store::Connection;
using store::SqlResult;

// The parameter order is the order of the binds in store_row. The pinned column is left out, so a
// new row takes the column's default.
constexpr std::string_view kInsert =
    "INSERT INTO history(created_at, text, audio_seconds, language, model, translated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// The pinned test is needed twice: the outer one spares pinned rows, the inner one stops them
// using up the limit. The id breaks ties between equal times: with a limit of 2 and unpinned ids
// 1, 2 and 3 of the same millisecond, the subquery yields 3 and 2, and row 1 goes.
constexpr std::string_view kKeepNewest =
    "DELETE FROM history WHERE pinned = 0 AND id NOT IN (\n"
    "SELECT id FROM history WHERE pinned = 0\n"
    "ORDER BY created_at DESC, id DESC LIMIT ?1)";
// The comparison is strict, so a row created exactly at the cut-off stays.
constexpr std::string_view kOlderThan = "DELETE FROM history WHERE pinned = 0 AND created_at < ?1";
constexpr std::string_view kAllUnpinned = "DELETE FROM history WHERE pinned = 0";
// read_row fetches these columns by position, so a change to the list must be made there too.
constexpr std::string_view kList =
    "SELECT id, created_at, text, audio_seconds, language, model, pinned, translated\n"
    "FROM history ORDER BY created_at DESC, id DESC";
constexpr std::string_view kPin = "UPDATE history SET pinned = ?2 WHERE id = ?1";
constexpr std::string_view kDeleteOne = "DELETE FROM history WHERE id = ?1";
constexpr std::string_view kTextOfOne = "SELECT text FROM history WHERE id = ?1";

// The 64-bit type matters for the products: 90 days come to 7,776,000,000 ms, beyond 32 bits.
constexpr std::int64_t kDayMs = 86'400'000;

// Runs a statement that returns no rows; gives the rows changed.
template <class... Binds>
SqlResult<std::int64_t> change(Connection& db, std::string_view sql, Binds... binds) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  // SQLite numbers parameters from 1, hence the increment before each bind.
  int index = 0;
  // Starts as success. The fold below binds from left to right, and once a bind fails it keeps
  // that error and skips the remaining ones.
  SqlResult<void> done;
  ((done = done ? stmt->bind(++index, binds) : done), ...);
  if (done) done = stmt->run();
  if (!done) return std::unexpected(std::move(done.error()));
  // The count belongs to the connection's latest write, so it has to be read before another
  // statement runs and within the same hold of the mutex.
  return db.changes();
}

// The prune of the retention rule; `never` deletes nothing.
SqlResult<std::int64_t> prune(Connection& db, const RetentionRule& rule, std::int64_t now_ms) {
  std::int64_t max_age_days = 0;
  switch (rule.retention) {
    case HistoryRetention::preserve_limit:
      // Only this case looks at history_limit; the age rules below ignore it.
      return change(db, kKeepNewest, static_cast<std::int64_t>(rule.history_limit));
    case HistoryRetention::never: return 0;
    case HistoryRetention::days3: max_age_days = 3; break;
    case HistoryRetention::weeks2: max_age_days = 14; break;
    case HistoryRetention::months3: max_age_days = 90; break;
  }
  // For days3 at 1700000000000 the cut-off is 1700000000000 - 259200000 = 1699740800000.
  return change(db, kOlderThan, now_ms - max_age_days * kDayMs);
}

// The insert with the clock's "now", then the prune with the clock read
// again.
SqlResult<void> store_row(Connection& conn, const store::Clock& clock, const NewHistoryEntry& entry,
                          const RetentionRule& rule) {
  auto inserted = change(conn, kInsert, clock.unix_ms(), entry.text, static_cast<double>(entry.audio_seconds),
                         entry.language, entry.model, static_cast<std::int64_t>(entry.translated ? 1 : 0));
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  // The new row is already in the table and counts toward the limit: with a limit of 5 and five
  // unpinned rows present, this insert's prune removes the oldest of the six.
  auto pruned = prune(conn, rule, clock.unix_ms());
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  return {};
}

// Expects a statement prepared from kList and standing on a row. An id outside 32 bits is an error
// because the cast would silently name another row: 4294967296 would turn into 0.
std::expected<HistoryEntry, std::string> read_row(const store::Statement& row) {
  const std::int64_t id = row.column_int64(0);
  if (id < 0 || id > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::format("history entry id {} is out of range", id));
  HistoryEntry entry;
  entry.id = static_cast<std::uint32_t>(id);
  entry.created_at = static_cast<double>(row.column_int64(1));
  entry.text = row.column_text(2);
  entry.audio_seconds = static_cast<float>(row.column_double(3));
  entry.language = row.column_optional_text(4);
  entry.model = row.column_optional_text(5);
  entry.pinned = row.column_int64(6) != 0;
  entry.translated = row.column_int64(7) != 0;
  return entry;
}

// Reduces a database error to its message text. The void case has its own branch because there is
// no value to move out.
template <class T>
std::expected<T, std::string> message_of(SqlResult<T> result) {
  if (!result) return std::unexpected(std::move(result.error().message));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::expected<void, std::string> insert_entry(store::HistoryDb& db, const NewHistoryEntry& entry,
                                              const RetentionRule& rule) {
  return db.locked([&](Connection& conn) { return message_of(store_row(conn, db.clock(), entry, rule)); });
}

std::expected<bool, DictationFailure> record_dictation(store::HistoryDb& db, const NewHistoryEntry& entry,
                                                       const RetentionRule& rule, float wait) {
  const bool keep_row = rule.history_limit > 0;
  const std::uint32_t words = stats::count_words(entry.text);
  // Nothing would be written, so neither the mutex nor a transaction is taken.
  if (!keep_row && words == 0) return false;
  // Failures of the transaction's own statements belong to its first write.
  const DictationWrite first = keep_row ? DictationWrite::history : DictationWrite::stats;
  return db.locked([&](Connection& conn) -> std::expected<bool, DictationFailure> {
    // A failed BEGIN opens no transaction, and SQLite ends some failed ones by itself, so ROLLBACK
    // is sent only while one is open. Its own result is dropped so that the caller sees the error
    // that came first.
    auto failed = [&](DictationWrite write, store::SqliteError error) {
      if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
      return std::unexpected(DictationFailure{write, std::move(error.message)});
    };
    // IMMEDIATE takes the write lock up front, so the transaction cannot
    // fail half-way for want of it.
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return failed(first, std::move(begun.error()));
    if (keep_row) {
      if (auto stored = store_row(conn, db.clock(), entry, rule); !stored)
        return failed(DictationWrite::history, std::move(stored.error()));
    }
    // A text without words leaves the day's figures untouched, even though its row may have been
    // stored above.
    if (words > 0) {
      if (auto added = stats::add_to_day(conn, db.clock().local_day(), words, entry.audio_seconds, wait); !added)
        return failed(DictationWrite::stats, std::move(added.error()));
    }
    // A failed COMMIT can leave the transaction open; going through failed closes it before the
    // next user gets the connection.
    if (auto committed = conn.execute_batch("COMMIT"); !committed) return failed(first, std::move(committed.error()));
    return keep_row;
  });
}

std::expected<std::int64_t, std::string> apply_rule(store::HistoryDb& db, const RetentionRule& rule) {
  return db.locked([&](Connection& conn) {
    // The zero limit has to be tested before prune, since `never` would delete nothing and the age
    // rules would keep recent rows.
    if (rule.history_limit == 0) return message_of(change(conn, kAllUnpinned));
    return message_of(prune(conn, rule, db.clock().unix_ms()));
  });
}

std::expected<std::vector<HistoryEntry>, std::string> list_entries(store::HistoryDb& db) {
  return db.locked([](Connection& conn) -> std::expected<std::vector<HistoryEntry>, std::string> {
    auto stmt = conn.prepare(kList);
    if (!stmt) return std::unexpected(std::move(stmt.error().message));
    std::vector<HistoryEntry> entries;
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(std::move(row.error().message));
      // False from step means the rows are used up, which for an empty table happens at once and
      // gives an empty list.
      if (!*row) break;
      auto entry = read_row(*stmt);
      // One unreadable row fails the whole call; the entries gathered so far are discarded.
      if (!entry) return std::unexpected(std::move(entry.error()));
      entries.push_back(std::move(*entry));
    }
    return entries;
  });
}

std::expected<void, std::string> set_pinned(store::HistoryDb& db, std::uint32_t id, bool pinned) {
  return db.locked([&](Connection& conn) -> std::expected<void, std::string> {
    auto changed = change(conn, kPin, static_cast<std::int64_t>(id), static_cast<std::int64_t>(pinned ? 1 : 0));
    if (!changed) return std::unexpected(std::move(changed.error().message));
    return {};
  });
}

std::expected<void, std::string> delete_entry(store::HistoryDb& db, std::uint32_t id) {
  return db.locked([&](Connection& conn) -> std::expected<void, std::string> {
    auto changed = change(conn, kDeleteOne, static_cast<std::int64_t>(id));
    if (!changed) return std::unexpected(std::move(changed.error().message));
    return {};
  });
}

std::expected<std::uint32_t, std::string> clear_unpinned(store::HistoryDb& db) {
  return db.locked([](Connection& conn) -> std::expected<std::uint32_t, std::string> {
    auto changed = change(conn, kAllUnpinned);
    if (!changed) return std::unexpected(std::move(changed.error().message));
    // The answer is a 32-bit count; more rows than that saturate.
    return static_cast<std::uint32_t>(std::min<std::int64_t>(*changed, std::numeric_limits<std::uint32_t>::max()));
  });
}

std::expected<std::optional<std::string>, std::string> entry_text(store::HistoryDb& db, std::uint32_t id) {
  return db.locked([&](Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
    auto stmt = conn.prepare(kTextOfOne);
    if (!stmt) return std::unexpected(std::move(stmt.error().message));
    if (auto bound = stmt->bind(1, static_cast<std::int64_t>(id)); !bound)
      return std::unexpected(std::move(bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error().message));
    // No row gives an empty optional, which stays distinct from a row whose text is empty.
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
  });
}

}  // namespace vocarin::history
