// "vocarin.db": the header check, moving a damaged or foreign file aside
// with its write-ahead-log companions, opening in WAL mode with the schema
// migrations, and `HistoryDb`, the open connection behind one mutex that
// the history and the statistics share.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files/files.hpp"
#include "store/sqlite.hpp"

namespace vocarin::store {

// The schema version this program writes and understands (versions 0..2).
inline constexpr std::int64_t kCurrentSchemaVersion = 2;

// Wall-clock time for stored rows and backup names. The time source is
// injectable so that tests fix "now" without sleeping; the local calendar day
// always comes from localtime_r of that instant (time zone and daylight
// saving of the process).
class Clock {
 public:
  using Source = std::function<std::chrono::system_clock::time_point()>;

  Clock();  // the system clock
  explicit Clock(Source now) : now_(std::move(now)) {}

  // Whole milliseconds since the Unix epoch, truncated; 0 before 1970.
  std::int64_t unix_ms() const;
  // The local date as "YYYY-MM-DD" (year at least four digits).
  std::string local_day() const;

 private:
  Source now_;
};

// What the header check found at the database path.
enum class HeaderCheck {
  not_checked,   // nothing there, or a folder: SQLite decides
  empty,         // an empty file: SQLite treats it as a new database
  database,      // starts with the SQLite header string
  not_database,  // 1..15 bytes, or 16 bytes that are not the header string
};

// One read of at most 16 bytes from an existing file (links followed). An
// error is the system's text.
std::expected<HeaderCheck, std::string> check_db_header(const std::filesystem::path& path);

// Renames the database to "<path>.bak-<ms>" (or the first of "….1", "….2", …
// for which neither that name nor its "-wal" or "-shm" name exists), then its
// "-wal" and "-shm" companions after it. Nothing is ever replaced. Returns
// the backup name, or an error text that begins with `reason`.
std::expected<std::filesystem::path, std::string> move_db_aside(platform::files::FileSystem& files,
                                                                const std::filesystem::path& path,
                                                                std::string_view reason,
                                                                std::int64_t now_ms);

// The user_version pragma of the connection.
SqlResult<std::int64_t> query_user_version(Connection& connection);

struct OpenFailure {
  std::string text;
  // SQLite called the file corrupt or not a database, or its schema is
  // newer than this program: a new file in its place may cure it.
  bool may_move_aside = false;
};

// Opens the database (creating it), sets WAL mode and migrates it to the
// current schema, each step in its own transaction. On failure the
// connection is closed, so the file can be renamed.
std::expected<Connection, OpenFailure> open_history_db(const std::filesystem::path& path);

// The open database: one connection, used by one thread at a time under its
// mutex. Every operation locks, runs its statements and unlocks; nothing else
// (settings, events, standard error, the clipboard) happens under the lock.
class HistoryDb {
 public:
  explicit HistoryDb(Connection connection, Clock clock = Clock());
  // Moving hands the connection over during setup, before anyone shares it;
  // the new object has a mutex of its own.
  HistoryDb(HistoryDb&& other) noexcept
      : connection_(std::move(other.connection_)), clock_(std::move(other.clock_)) {}
  HistoryDb& operator=(HistoryDb&&) = delete;

  // Runs `f(Connection&)` under the mutex and returns its result.
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(connection_);
  }

  const Clock& clock() const { return clock_; }

 private:
  std::mutex mutex_;
  Connection connection_;
  Clock clock_;
};

// The opening sequence of setup: creates the folder, checks the header
// (moving a foreign file aside), opens, and on a failure that a new file may
// cure moves the file aside and opens once more. An error is the text that
// fails setup.
std::expected<HistoryDb, std::string> open_history_db_at_setup(
    const std::filesystem::path& path,
    platform::files::FileSystem& files = platform::files::real_files(),
    Clock clock = Clock());

}  // namespace vocarin::store
