// The dictation history as the rest of the application uses it: storing a
// finished dictation, applying the retention settings, the bodies of the
// five History commands, and "history-changed-event".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"
#include "history/history_entry.hpp"

namespace vocarin::history {

inline constexpr std::string_view kHistoryUnavailable = "История недоступна";
inline constexpr std::string_view kEntryNotFound = "Запись не найдена";

// Stores a finished dictation and prunes by the retention settings; a
// failure is written to standard error, never returned. Nothing is stored,
// and no event sent, when the history limit is 0 or there is no database.
void record_history(const desktop::AppHandle& app, const NewHistoryEntry& entry);

// Stores a finished dictation's history row and counts it in today's
// figures in one transaction: both land or neither. A failure is written to
// standard error once, after "history: " or "stats: " as the failed write
// was; the event follows only a commit that stored a row. Without a
// database nothing happens.
void record_dictation(const desktop::AppHandle& app, const NewHistoryEntry& entry, float wait_seconds);

// Applies the history limit and retention at once (after settings change);
// sends the event when rows went. Failures are dropped.
void apply_history_policy(const desktop::AppHandle& app);

// Emits "history-changed-event"; a failed emit is ignored.
void emit_history_changed(const desktop::AppHandle& app);

// Command bodies.
std::expected<std::vector<HistoryEntry>, std::string> get_history(const desktop::AppHandle& app);
std::expected<void, std::string> set_history_pinned(const desktop::AppHandle& app, std::uint32_t id,
                                                    bool pinned);
std::expected<void, std::string> delete_history_entry(const desktop::AppHandle& app, std::uint32_t id);
std::expected<std::uint32_t, std::string> clear_history(const desktop::AppHandle& app);

// Asynchronous: reads the entry's text, then writes the clipboard on the
// blocking pool; `done` is called exactly once with the outcome (on the
// calling thread when the command fails before the clipboard is reached).
using CopyDone = std::function<void(std::expected<void, std::string>)>;
void copy_history_entry(const desktop::AppHandle& app, std::uint32_t id, CopyDone done);

}  // namespace vocarin::history
