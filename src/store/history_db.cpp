/*
 * Brings the database file to a usable state at startup and hands it out as one connection with a
 * clock. Setup creates the folder, looks at the file's first bytes before SQLite opens it, then
 * opens it, switches to WAL and runs the migration steps the file lacks. A foreign, corrupt or too
 * new file is renamed to a backup, and a new one is created by a second open. The rename relies on
 * the failed connection being closed already. Errors travel as text, with a flag telling whether a
 * new file could help.
 */
#include "store/history_db.hpp"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <format>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vocarin::store {

namespace fs = std::filesystem;

namespace {

// The migration steps, indexed by the version they produce.
struct MigrationStep {
  // Stored as the file's user_version once the step's SQL has run, so a later start skips the
  // step.
  std::int64_t version;
  std::string_view sql;
};

// Keep the versions ascending and add new steps at the end. A file that already has a step's
// version never runs that step again, so editing an old step would leave existing files with a
// different schema.
constexpr std::array<MigrationStep, 2> kSteps{{
    {1,
     "CREATE TABLE history ("
     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "created_at INTEGER NOT NULL, "
     "text TEXT NOT NULL, "
     "audio_seconds REAL NOT NULL DEFAULT 0, "
     "language TEXT, "
     "model TEXT, "
     "pinned INTEGER NOT NULL DEFAULT 0);\n"
     "CREATE INDEX history_created ON history(created_at);\n"
     "CREATE TABLE stats_days ("
     "day TEXT PRIMARY KEY, "
     "words INTEGER NOT NULL, "
     "seconds REAL NOT NULL, "
     "wait REAL NOT NULL, "
     "count INTEGER NOT NULL);"},
    {2, "ALTER TABLE history ADD COLUMN translated INTEGER NOT NULL DEFAULT 0;"},
}};
// Fails the build when a step is added without raising the constant, or the reverse. Only the last
// entry is compared.
static_assert(kSteps.back().version == kCurrentSchemaVersion);

// Connections report extended result codes, hence the comparison of primary ones. Other errors,
// such as a locked file or a full disk, say nothing against the content, so the file must stay in
// place.
bool curable(const SqliteError& e) {
  return e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB;
}

OpenFailure failure_of(const SqliteError& e) { return OpenFailure{e.message, curable(e)}; }

std::string system_text(int code) { return std::system_category().message(code); }

// Appends to the whole name, so "vocarin.db" becomes "vocarin.db-wal"; the path operator `/` would
// add a folder level instead.
fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

// Runs one migration step whole or not at all.
SqlResult<void> apply_step(Connection& db, const MigrationStep& step) {
  // The lambda gathers every failure in one place, so that a single rollback below serves them
  // all.
  auto run = [&]() -> SqlResult<void> {
    if (auto r = db.execute_batch("BEGIN DEFERRED"); !r) return r;
    if (auto r = db.execute_batch(step.sql); !r) return r;
    // The pragma takes no parameters; the value is the step's own constant.
    if (auto r = db.execute_batch(std::format("PRAGMA user_version = {}", step.version)); !r) return r;
    return db.execute_batch("COMMIT");
  };
  auto result = run();
  // No transaction is open if BEGIN itself failed or SQLite has already rolled back, and a
  // ROLLBACK would then only fail. `result` keeps the first error either way.
  if (!result && db.in_transaction()) (void)db.execute_batch("ROLLBACK");
  return result;
}

}  // namespace

// ---- Clock ----

Clock::Clock() : now_([] { return std::chrono::system_clock::now(); }) {}

// An instant before 1970 gives 0, so stored times and backup names never carry a minus sign.
std::int64_t Clock::unix_ms() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string Clock::local_day() const {
  const auto now = now_();
  // Rounding down first fixes the second, as to_time_t by itself may round or truncate.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    // Only a year beyond what struct tm holds fails; fall back to UTC.
    gmtime_r(&seconds, &local);
  }
  // struct tm counts years from 1900 and months from 0: 124, 2 and 7 give "2024-03-07". With the
  // zero padding, four-digit years sort as text in date order.
  return std::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// ---- header check and moving aside ----

std::expected<HeaderCheck, std::string> check_db_header(const fs::path& path) {
  struct stat st{};
  // A path that cannot be examined is no error here; the later open reports what is wrong with it.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return HeaderCheck::not_checked;

  // O_NONBLOCK keeps a FIFO of that name from hanging setup.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::array<char, 16> buffer{};
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  // close may overwrite errno, so the value left by read is saved first.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(system_text(read_errno));
  if (n == 0) return HeaderCheck::empty;

  static constexpr char kHeader[16] = "SQLite format 3";  // with its zero byte
  // The length test has to come first: the buffer starts out as zeros, so a 15-byte file holding
  // just "SQLite format 3" would otherwise match all 16 bytes.
  if (n < 16 || std::memcmp(buffer.data(), kHeader, 16) != 0) return HeaderCheck::not_database;
  return HeaderCheck::database;
}

std::expected<fs::path, std::string> move_db_aside(platform::files::FileSystem& files,
                                                   const fs::path& path, std::string_view reason,
                                                   std::int64_t now_ms) {
  const fs::path stem = with_suffix(path, std::format(".bak-{}", now_ms < 0 ? 0 : now_ms));

  // A backup never replaces an earlier one, nor the companions of one.
  constexpr unsigned kMaxTries = 100000;
  fs::path base;
  bool moved = false;
  for (unsigned n = 0; n < kMaxTries && !moved; ++n) {
    base = n == 0 ? stem : with_suffix(stem, std::format(".{}", n));
    // The companions must take the same base name, so a base is skipped even if only its "-wal" or
    // "-shm" name is taken.
    if (files.exists(base) || files.exists(with_suffix(base, "-wal")) ||
        files.exists(with_suffix(base, "-shm")))
      continue;
    auto renamed = files.rename_noreplace(path, base);
    if (renamed) {
      // EEXIST means the name was taken between the check and the rename, and the loop tries the
      // next number. Any other error would recur with each name, so it ends the search.
      moved = true;
    } else if (renamed.error().code != EEXIST) {
      return std::unexpected(std::format("{}; cannot move it aside: {}", reason, renamed.error().message));
    }
  }
  if (!moved)
    return std::unexpected(std::format("{}; cannot move it aside: {}", reason, system_text(EEXIST)));

  // SQLite finds these files by the database's name. Left behind, an old "-wal" would sit beside
  // the new database, and the backup would lack the changes held only there. An error here does
  // not move the database back.
  for (std::string_view suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
    const fs::path companion = with_suffix(path, suffix);
    if (!files.exists(companion)) continue;
    auto renamed = files.rename_noreplace(companion, with_suffix(base, suffix));
    if (!renamed)
      return std::unexpected(
          std::format("{}; cannot preserve {}: {}", reason, companion.string(), renamed.error().message));
  }
  (void)files.sync_folder(path.parent_path());
  return base;
}

// ---- opening ----

SqlResult<std::int64_t> query_user_version(Connection& connection) { return connection.user_version(); }

std::expected<Connection, OpenFailure> open_history_db(const fs::path& path) {
  auto opened = Connection::open(path.string());
  if (!opened) return std::unexpected(failure_of(opened.error()));
  Connection db = std::move(*opened);

  // Any early return below destroys `db`, which closes the connection.
  {
    // SQLite reads the file lazily, so a damaged file may pass the open and fail only at this
    // first statement. The block ends the statement before the migration starts.
    auto stmt = db.prepare("PRAGMA journal_mode = WAL");
    if (!stmt) return std::unexpected(failure_of(stmt.error()));
    if (auto ran = stmt->run(); !ran) return std::unexpected(failure_of(ran.error()));
  }

  auto version = query_user_version(db);
  if (!version) return std::unexpected(failure_of(version.error()));
  // Checked before any step runs: 0 is a new file and takes both steps, 1 takes only the second, 2
  // takes none, while 3 or -1 is refused.
  if (*version > kCurrentSchemaVersion || *version < 0) {
    return std::unexpected(OpenFailure{
        std::format("database schema {} is newer than this Vocarin ({})", *version, kCurrentSchemaVersion),
        true});
  }

  for (const MigrationStep& step : kSteps) {
    // `version` keeps the value found at the start; comparing with it is enough because the steps
    // ascend.
    if (step.version <= *version) continue;
    if (auto applied = apply_step(db, step); !applied) return std::unexpected(failure_of(applied.error()));
  }
  return db;
}

HistoryDb::HistoryDb(Connection connection, Clock clock)
    : connection_(std::move(connection)), clock_(std::move(clock)) {}

std::expected<HistoryDb, std::string> open_history_db_at_setup(const fs::path& path,
                                                               platform::files::FileSystem& files,
                                                               Clock clock) {
  if (auto made = files.create_folders(path.parent_path()); !made) return std::unexpected(made.error().message);

  auto header = check_db_header(path);
  if (!header) return std::unexpected(header.error());
  if (*header == HeaderCheck::not_database) {
    if (auto moved = move_db_aside(files, path, "file is not a database", clock.unix_ms()); !moved)
      return std::unexpected(moved.error());
  }

  auto opened = open_history_db(path);
  if (!opened) {
    // Without a file at the path there is nothing to move, and the cause lies elsewhere, so the
    // first error stands.
    if (!opened.error().may_move_aside || !files.exists(path)) return std::unexpected(opened.error().text);
    if (auto moved = move_db_aside(files, path, opened.error().text, clock.unix_ms()); !moved)
      return std::unexpected(moved.error());
    // Tried only once more: the path is now free, and a failure on a new file would not be cured
    // by another move.
    opened = open_history_db(path);
    if (!opened) return std::unexpected(opened.error().text);
  }
  // The clock is moved last because the backup names above still need it.
  return HistoryDb(std::move(*opened), std::move(clock));
}

}  // namespace vocarin::store
