/*
 * Connects the application's state to the history store: each operation finds the database through
 * the app handle, calls the store and then decides whether the History screen must be told to
 * refresh. The recording and policy functions run with nobody waiting for a result, so they return
 * quietly when no database is registered. The commands turn the same condition into an error text
 * for their caller. Retention settings are read anew for each recording or policy run, so a
 * changed limit applies from the next call.
 */
#include "history/history.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "history/history_events.hpp"
#include "history/history_store.hpp"
#include "lib/base/events/typed_events.hpp"
#include "settings/changes.hpp"
#include "store/history_db.hpp"
#include "transcription/transcription_service_iface.hpp"

namespace vocarin::history {

namespace {

RetentionRule rule_of(const settings::Settings& s) { return RetentionRule{s.history_limit, s.history_retention}; }

// One line, written in one call so that lines of other threads do not mix.
void print_failure(std::string_view error, std::string_view prefix = "history: ") {
  std::string line(prefix);
  line += error;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Gives the commands one shared error for a missing database. The returned pointer shares
// ownership, so the database outlives the call that uses it.
std::expected<std::shared_ptr<store::HistoryDb>, std::string> database(const desktop::AppHandle& app) {
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return std::unexpected(std::string(kHistoryUnavailable));
  return db;
}

}  // namespace

void emit_history_changed(const desktop::AppHandle& app) { (void)events::emit(HistoryChangedEvent{}, app); }

void record_history(const desktop::AppHandle& app, const NewHistoryEntry& entry) {
  const RetentionRule rule = rule_of(settings::settings_snapshot(app));
  // Tested before the database lookup: with a limit of 0 there is neither an insert nor an event.
  if (rule.history_limit == 0) return;
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return;
  auto stored = insert_entry(*db, entry, rule);
  if (!stored) print_failure(stored.error());
  emit_history_changed(app);
}

void record_dictation(const desktop::AppHandle& app, const NewHistoryEntry& entry, float wait_seconds) {
  // Unlike `record_history`, a limit of 0 does not return early here, because the dictation still
  // has to be counted in the figures; the rule goes along to the store call.
  const RetentionRule rule = rule_of(settings::settings_snapshot(app));
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return;
  auto recorded = history::record_dictation(*db, entry, rule, wait_seconds);
  if (!recorded) {
    print_failure(recorded.error().text, recorded.error().write == DictationWrite::history ? "history: " : "stats: ");
    return;
  }
  // Two tests are at work: the failure case has already returned, and the value inside tells
  // whether the list gained a row.
  if (*recorded) emit_history_changed(app);
}

void apply_history_policy(const desktop::AppHandle& app) {
  const RetentionRule rule = rule_of(settings::settings_snapshot(app));
  auto db = app.find_state<store::HistoryDb>();
  if (!db) return;
  auto removed = apply_rule(*db, rule);
  // A failed run and a run that removed 0 rows both end without an event.
  if (removed && *removed > 0) emit_history_changed(app);
}

std::expected<std::vector<HistoryEntry>, std::string> get_history(const desktop::AppHandle& app) {
  auto db = database(app);
  if (!db) return std::unexpected(std::move(db.error()));
  // The first `*` opens the expected, the second the shared pointer.
  return list_entries(**db);
}

std::expected<void, std::string> set_history_pinned(const desktop::AppHandle& app, std::uint32_t id,
                                                    bool pinned) {
  auto db = database(app);
  if (!db) return std::unexpected(std::move(db.error()));
  auto done = set_pinned(**db, id, pinned);
  if (done) emit_history_changed(app);
  return done;
}

std::expected<void, std::string> delete_history_entry(const desktop::AppHandle& app, std::uint32_t id) {
  auto db = database(app);
  if (!db) return std::unexpected(std::move(db.error()));
  auto done = delete_entry(**db, id);
  if (done) emit_history_changed(app);
  return done;
}

std::expected<std::uint32_t, std::string> clear_history(const desktop::AppHandle& app) {
  auto db = database(app);
  if (!db) return std::unexpected(std::move(db.error()));
  auto removed = clear_unpinned(**db);
  // This tests for success, not for the count: clearing that removes 0 rows still sends the event,
  // unlike `apply_history_policy`.
  if (removed) emit_history_changed(app);
  return removed;
}

void copy_history_entry(const desktop::AppHandle& app, std::uint32_t id, CopyDone done) {
  auto db = database(app);
  if (!db) return done(std::unexpected(std::move(db.error())));
  auto text = entry_text(**db, id);
  if (!text) return done(std::unexpected(std::move(text.error())));
  // The lookup has two layers: an error means the read failed, while a successful read with an
  // empty optional means no entry has this id.
  if (!*text) return done(std::unexpected(std::string(kEntryNotFound)));
  auto clipboard = app.find_state<Clipboard>();
  if (!clipboard) return done(std::unexpected(desktop::not_managed_error("copy_history_entry", "Clipboard")));

  // The clipboard may wait on other applications: it is written on the
  // blocking pool, and the answer follows on the async pool.
  app.runtime().spawn_blocking<std::expected<void, std::string>>(
      [clipboard, text = std::move(**text)]() -> std::expected<void, std::string> {
        // Exceptions become an error result here, so the completion below still has an outcome to
        // pass to `done`.
        try {
          return clipboard->set_clipboard_text(text);
        } catch (const std::exception& e) {
          return std::unexpected(std::string("clipboard task failed: ") + e.what());
        } catch (...) {
          return std::unexpected(std::string("clipboard task failed"));
        }
      },
      [done = std::move(done)](std::expected<void, std::string> result) { done(std::move(result)); });
}

}  // namespace vocarin::history
