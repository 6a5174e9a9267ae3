// The rows of the `history` table: storing a dictation with the prune of the
// retention rule, applying the rule on its own, listing, pinning, deleting,
// clearing and reading one text. Each call is one hold of the database
// mutex; errors are the database library's messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/history_entry.hpp"
#include "settings/settings.hpp"
#include "store/history_db.hpp"

namespace vocarin::history {

// How many unpinned rows go under the rule, and how.
struct RetentionRule {
  std::uint32_t history_limit = 5;
  settings::HistoryRetention retention = settings::HistoryRetention::preserve_limit;
};

// Inserts the entry with the clock's "now", then reads the clock again and
// prunes by the rule, in one hold and without a transaction: a failed prune
// leaves the inserted row in place.
std::expected<void, std::string> insert_entry(store::HistoryDb& db, const NewHistoryEntry& entry,
                                              const RetentionRule& rule);

// Which write of a dictation failed: its line carries that write's prefix.
enum class DictationWrite { history, stats };

struct DictationFailure {
  DictationWrite write = DictationWrite::history;
  std::string text;  // the database library's message
};

// One finished dictation in one transaction: the history row with the
// prune of the rule when the limit is above 0, then the day's figures when
// the text has words (`entry.audio_seconds` and `wait` as its seconds). A
// failed statement rolls the whole transaction back, so either both land
// or neither. Answers whether a history row was stored.
std::expected<bool, DictationFailure> record_dictation(store::HistoryDb& db, const NewHistoryEntry& entry,
                                                       const RetentionRule& rule, float wait);

// With a limit of 0 every unpinned row goes, whatever the retention;
// otherwise the rule's prune. Returns the number of rows deleted.
std::expected<std::int64_t, std::string> apply_rule(store::HistoryDb& db, const RetentionRule& rule);

// Every row, newest first (higher id first among equal times).
std::expected<std::vector<HistoryEntry>, std::string> list_entries(store::HistoryDb& db);

// An id without a row is no error.
std::expected<void, std::string> set_pinned(store::HistoryDb& db, std::uint32_t id, bool pinned);
std::expected<void, std::string> delete_entry(store::HistoryDb& db, std::uint32_t id);

// Deletes every unpinned row; returns how many went.
std::expected<std::uint32_t, std::string> clear_unpinned(store::HistoryDb& db);

// The text of one row, or nothing when the id has no row.
std::expected<std::optional<std::string>, std::string> entry_text(store::HistoryDb& db, std::uint32_t id);

}  // namespace vocarin::history
