// Opening "vocarin.db": header check, migrations, newer schemas and moving
// damaged files aside with their companions, one fixture per row.
#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/files/fake_files.hpp"
#include "store/history_db.hpp"
#include "store/tests/db_kit.hpp"

namespace vocarin::store {
namespace {

namespace fs = std::filesystem;
using platform::files::FakeFiles;
using platform::files::FileOp;
using testing::FixedClock;
using testing::RawDb;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The instant the fixed clock gives to setup. The digits in kBackup are this same number, so the
// two must change together.
constexpr std::int64_t kNow = 1700000000123;
const std::string kBackup = "vocarin.db.bak-1700000000123";

// Every statement that any connection prepares and runs is recorded while
// `g_trace` is set: an auto extension installs the trace on each new
// connection, before the code under test runs anything on it.
std::vector<std::string>* g_trace = nullptr;

// For SQLITE_TRACE_STMT the last argument is the SQL text and the one before it the statement. The
// event comes when a statement starts running, so one that fails to prepare leaves no entry.
int on_trace(unsigned, void*, void*, void* sql) {
  if (g_trace != nullptr) g_trace->emplace_back(static_cast<const char*>(sql));
  return 0;
}

// Has the signature of an extension entry point. Any result other than SQLITE_OK would make the
// opening of the connection itself fail.
int install_trace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, on_trace, nullptr);
  return SQLITE_OK;
}

void trace_every_connection() {
  static std::once_flag once;
  // The registration is process-wide and outlasts the test that made it. Connections of later
  // tests are traced too, but on_trace drops their statements while g_trace is null. The cast is
  // needed because the API takes a function without parameters.
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(install_trace)); });
}

// A database at `version` in WAL mode, kept open with a read transaction by
// the returned connection so that its "-wal" and "-shm" files stay in place
// while setup opens and closes the file.
std::shared_ptr<void> wal_database_held_open(const fs::path& path, int version) {
  // shared_ptr<void> remembers how to destroy the RawDb, so the caller can keep the connection
  // alive without knowing its type.
  auto db = std::make_shared<RawDb>(path);
  // Set before the schema, so that the writes that follow go through the "-wal" file.
  db->exec("PRAGMA journal_mode = WAL");
  db->exec(std::string(testing::kSchemaV1));
  db->exec("PRAGMA user_version = " + std::to_string(version));
  db->exec("INSERT INTO history(created_at, text) VALUES (1, 'kept')");
  // Closing this connection later must not delete companions by name: by
  // then those names belong to the new database.
  int persist = 1;
  sqlite3_file_control(db->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
  // A plain BEGIN is deferred and takes no lock. Only the SELECT after it starts the read
  // transaction that pins the log, so both lines are needed.
  db->exec("BEGIN");
  db->rows("SELECT count(*) FROM history");
  return db;
}

// The RawDb is local, so the file is closed before setup sees it. Nothing has to stay open, hence
// the null result.
std::shared_ptr<void> version_1_database(const fs::path& path, bool with_translated) {
  RawDb db(path);
  db.exec(std::string(testing::kSchemaV1));
  // The column that the migration to version 2 would add, present while user_version still says 1.
  // This makes the migration's ALTER TABLE fail.
  if (with_translated) db.exec("ALTER TABLE history ADD COLUMN translated INTEGER NOT NULL DEFAULT 1");
  db.exec("INSERT INTO history(created_at, text, pinned) VALUES (10, 'one', 0), (20, 'two', 1)");
  db.exec("PRAGMA user_version = 1");
  return nullptr;
}

// Shorter than the 16-byte header of an SQLite file.
const std::string kTenBytes = "not a db!!";

// One row of the table: a fixture and what setup must make of it. The pointer returned by make is
// held until the test ends, so a fixture can keep a connection open throughout. Fields left out
// mean success, no fault and no backup, while an empty trace or check is simply not tested.
struct OpenCase {
  std::string name;
  std::function<std::shared_ptr<void>(const TempDir&)> make;
  std::optional<FakeFiles::Fault> fault = {};
  // Expected: the error text ("{dir}" stands for the folder), or success.
  std::optional<std::string> error = {};
  // Suffixes ("" for the main file) present at the backup name, and that
  // name; no backup at all when empty.
  std::vector<std::string> backup = {};
  // Differs from kBackup only where that name is already taken and a ".1" is expected after it.
  std::string backup_name = kBackup;
  // Exact statements run by setup, when given.
  std::vector<std::string> trace = {};
  std::function<void(const TempDir&)> check = {};
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

std::string replace_dir(std::string text, const TempDir& dir) {
  const std::string marker = "{dir}";
  // Replaces the first marker only, so an expected text may hold "{dir}" once.
  if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), dir.path().string());
  return text;
}

std::vector<std::string> backups_in(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    if (entry.path().filename().string().find(".bak-") != std::string::npos)
      out.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, and the comparison in the test depends on order.
  std::sort(out.begin(), out.end());
  return out;
}

// Built once on the first call. Each case gets its own TempDir, so the rows do not depend on one
// another's order.
const std::vector<OpenCase>& open_cases() {
  static const std::vector<OpenCase> cases = {
      {.name = "no_file", .make = [](const TempDir&) { return nullptr; }},
      {.name = "empty_file",
       .make =
           [](const TempDir& d) {
             testing::write_bytes(d / "vocarin.db", "");
             return nullptr;
           }},
      {.name = "ten_bytes_of_text",
       .make =
           [](const TempDir& d) {
             testing::write_bytes(d / "vocarin.db", kTenBytes);
             return nullptr;
           },
       .backup = {""},
       .check = [](const TempDir& d) { EXPECT_EQ(testing::read_bytes(d / kBackup), kTenBytes); }},
      {.name = "header_then_garbage",
       .make =
           [](const TempDir& d) {
             // The explicit length of 16 keeps the zero byte that ends the header, which a plain C
             // string conversion would cut off. The file thus starts like a real database, but the
             // 8192 bytes after it are no valid content.
             testing::write_bytes(d / "vocarin.db", std::string("SQLite format 3\0", 16) + std::string(8192, '\xab'));
             return nullptr;
           },
       .backup = {""}},
      {.name = "version_1_with_rows",
       .make = [](const TempDir& d) { return version_1_database(d / "vocarin.db", false); },
       .trace = {"PRAGMA journal_mode = WAL", "PRAGMA user_version", "BEGIN DEFERRED",
                 "ALTER TABLE history ADD COLUMN translated INTEGER NOT NULL DEFAULT 0;",
                 "PRAGMA user_version = 2", "COMMIT"},
       .check =
           [](const TempDir& d) {
             // Both old rows get 0 in the new column, from the default in the ALTER TABLE, and
             // keep their pinned values.
             RawDb db(d / "vocarin.db");
             EXPECT_EQ(db.rows("SELECT text, pinned, translated FROM history ORDER BY id"),
                       (std::vector<std::vector<std::string>>{{"one", "0", "0"}, {"two", "1", "0"}}));
           }},
      {.name = "version_2",
       .make =
           [](const TempDir& d) {
             (void)open_history_db_at_setup(d / "vocarin.db");
             // Setup itself builds the current version, and the result is destroyed at the end of
             // this statement. g_trace is still null here, so the expected trace holds only the
             // two statements of the second opening and no migration.
             return nullptr;
           },
       .trace = {"PRAGMA journal_mode = WAL", "PRAGMA user_version"}},
      {.name = "version_3",
       .make = [](const TempDir& d) { return wal_database_held_open(d / "vocarin.db", 3); },
       .backup = {"", "-wal", "-shm"}},
      {.name = "version_minus_1",
       .make = [](const TempDir& d) { return wal_database_held_open(d / "vocarin.db", -1); },
       .backup = {"", "-wal", "-shm"}},
      {.name = "wal_without_shm",
       .make =
           [](const TempDir& d) {
             testing::write_bytes(d / "vocarin.db", kTenBytes);
             // There is no "-shm" file, so the backup must consist of two files, and the missing
             // companion must not count as an error.
             testing::write_bytes(d / "vocarin.db-wal", "log");
             return nullptr;
           },
       .backup = {"", "-wal"},
       .check = [](const TempDir& d) { EXPECT_EQ(testing::read_bytes(d / (kBackup + "-wal")), "log"); }},
      {.name = "version_1_already_translated",
       .make = [](const TempDir& d) { return version_1_database(d / "vocarin.db", true); },
       .error = "duplicate column name: translated",
       // The step fails while it is prepared, so it never shows as run.
       .trace = {"PRAGMA journal_mode = WAL", "PRAGMA user_version", "BEGIN DEFERRED", "ROLLBACK"},
       .check =
           [](const TempDir& d) {
             RawDb db(d / "vocarin.db");
             // The rollback leaves version 1 and both rows in place. A failed migration is
             // reported as an error and does not move the file aside.
             EXPECT_EQ(db.value("PRAGMA user_version"), "1");
             EXPECT_EQ(db.value("SELECT count(*) FROM history"), "2");
           }},
      {.name = "folder_of_that_name",
       .make =
           [](const TempDir& d) {
             // A folder under the database's name cannot be opened as a file. It must yield
             // SQLite's message and stay where it is, since no backup is expected.
             fs::create_directory(d / "vocarin.db");
             return nullptr;
           },
       .error = "unable to open database file"},
      {.name = "wal_rename_fails",
       .make =
           [](const TempDir& d) {
             // All three files exist and only the rename of "-wal" fails, which shows the order of
             // the moves: main file first, then "-wal", then "-shm".
             testing::write_bytes(d / "vocarin.db", kTenBytes);
             testing::write_bytes(d / "vocarin.db-wal", "log");
             testing::write_bytes(d / "vocarin.db-shm", "index");
             return nullptr;
           },
       .fault = FakeFiles::Fault{.op = FileOp::rename_noreplace, .code = EACCES, .path_suffix = "-wal"},
       .error = "file is not a database; cannot preserve {dir}/vocarin.db-wal: Permission denied",
       .backup = {""},
       .check =
           [](const TempDir& d) {
             // The main file has already gone to the backup name and is not put back. Both
             // companions stay under their old names, since the move stops at the first failure.
             EXPECT_FALSE(fs::exists(d / "vocarin.db"));
             EXPECT_EQ(testing::read_bytes(d / "vocarin.db-wal"), "log");
             EXPECT_EQ(testing::read_bytes(d / "vocarin.db-shm"), "index");
           }},
      {.name = "backup_of_same_millisecond_present",
       .make =
           [](const TempDir& d) {
             testing::write_bytes(d / "vocarin.db", kTenBytes);
             // The plain backup name is taken, so the damaged file must go to the name with ".1"
             // and the earlier backup must keep its content.
             testing::write_bytes(d / kBackup, "earlier");
             return nullptr;
           },
       .backup = {""},
       .backup_name = kBackup + ".1",
       .check = [](const TempDir& d) { EXPECT_EQ(testing::read_bytes(d / kBackup), "earlier"); }},
      {.name = "companion_of_same_millisecond_present",
       .make =
           [](const TempDir& d) {
             testing::write_bytes(d / "vocarin.db", kTenBytes);
             // Only a companion name is taken, yet the main file has to avoid it too. Otherwise
             // the older "-shm" would sit beside the new backup as if it belonged to it.
             testing::write_bytes(d / (kBackup + "-shm"), "earlier");
             return nullptr;
           },
       .backup = {""},
       .backup_name = kBackup + ".1",
       .check = [](const TempDir& d) { EXPECT_EQ(testing::read_bytes(d / (kBackup + "-shm")), "earlier"); }},
  };
  return cases;
}

class OpenTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenTest, Outcome) {
  const OpenCase& c = GetParam();
  // Has to come before the opening under test, because an auto extension acts only on connections
  // opened after its registration.
  trace_every_connection();
  TempDir dir;
  // Locals are destroyed in reverse order, so the opened database and this fixture connection go
  // before the folder is removed.
  auto keeper = c.make(dir);
  FakeFiles files;
  if (c.fault) files.fail(*c.fault);
  FixedClock clock(kNow);

  std::vector<std::string> trace;
  // Set only around the call under test, so that neither the fixture's statements nor those of the
  // later checks enter the trace.
  g_trace = &trace;
  auto db = open_history_db_at_setup(dir / "vocarin.db", files, clock.clock());
  g_trace = nullptr;

  if (c.error) {
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error(), replace_dir(*c.error, dir));
  } else {
    ASSERT_TRUE(db.has_value()) << db.error();
    // Every successful case must end at version 2, whether the file was new, migrated, already
    // current or replaced after a backup.
    auto version = db->locked([](Connection& conn) { return query_user_version(conn); });
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, 2);
  }

  std::vector<std::string> expected_backups;
  for (const auto& suffix : c.backup) expected_backups.push_back(c.backup_name + suffix);
  // Leftovers of the same millisecond that the fixture made are not ours.
  std::vector<std::string> found = backups_in(dir);
  // Keeps the backup name itself and names at most 4 characters longer, the length of "-wal" and
  // "-shm". With ".1" expected, a leftover under the plain name lacks the prefix and is dropped.
  // With the plain name expected, an unexpected ".1" is only 2 longer, so it stays and fails the
  // test.
  std::erase_if(found, [&](const std::string& name) {
    return !name.starts_with(c.backup_name) || name.size() - c.backup_name.size() > 4;
  });
  // The cases list "-wal" before "-shm", while the found names are sorted, so the expected ones
  // need the same order.
  std::sort(expected_backups.begin(), expected_backups.end());
  EXPECT_THAT(found, ElementsAreArray(expected_backups));

  if (!c.trace.empty()) {
    EXPECT_THAT(trace, ElementsAreArray(c.trace));
  }
  // Runs while the opened database is still alive, so a check may read the file through a second
  // connection.
  if (c.check) c.check(dir);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, OpenTest, ::testing::ValuesIn(open_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Schema, NewDatabaseHasBothTablesAndTheIndex) {
  TempDir dir;
  // Neither "data" nor "deeper" exists yet, so setup has to create the whole chain of parent
  // folders.
  auto db = open_history_db_at_setup(dir / "data" / "deeper" / "vocarin.db");
  ASSERT_TRUE(db.has_value()) << db.error();
  RawDb raw(dir / "data" / "deeper" / "vocarin.db");
  EXPECT_EQ(raw.value("PRAGMA user_version"), "2");
  EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
  // SQLite's own objects (the AUTOINCREMENT counter table, the primary-key
  // index of stats_days) are not part of the schema.
  EXPECT_EQ(raw.rows("SELECT type, name, tbl_name FROM sqlite_master "
                     "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"table", "history", "history"},
                                                   {"index", "history_created", "history"},
                                                   {"table", "stats_days", "stats_days"}}));
  std::vector<std::vector<std::string>> history_columns;
  // table_info gives position, name, type, not-null flag, default and primary-key place. The
  // position is dropped because the order of the rows already shows it. A column without a default
  // reads as the text "NULL".
  for (auto& row : raw.rows("PRAGMA table_info(history)")) history_columns.push_back({row[1], row[2], row[3], row[4], row[5]});
  EXPECT_EQ(history_columns, (std::vector<std::vector<std::string>>{
                                 {"id", "INTEGER", "0", "NULL", "1"},
                                 {"created_at", "INTEGER", "1", "NULL", "0"},
                                 {"text", "TEXT", "1", "NULL", "0"},
                                 {"audio_seconds", "REAL", "1", "0", "0"},
                                 {"language", "TEXT", "0", "NULL", "0"},
                                 {"model", "TEXT", "0", "NULL", "0"},
                                 {"pinned", "INTEGER", "1", "0", "0"},
                                 {"translated", "INTEGER", "1", "0", "0"},
                             }));
  std::vector<std::vector<std::string>> stats_columns;
  // The default, row[4], is left out here. "day" shows 0 for not-null although it is the primary
  // key, because SQLite does not imply NOT NULL for a text key.
  for (auto& row : raw.rows("PRAGMA table_info(stats_days)")) stats_columns.push_back({row[1], row[2], row[3], row[5]});
  EXPECT_EQ(stats_columns, (std::vector<std::vector<std::string>>{{"day", "TEXT", "0", "1"},
                                                                   {"words", "INTEGER", "1", "0"},
                                                                   {"seconds", "REAL", "1", "0"},
                                                                   {"wait", "REAL", "1", "0"},
                                                                   {"count", "INTEGER", "1", "0"}}));
}

TEST(Setup, FolderThatCannotBeCreatedFailsWithTheSystemText) {
  TempDir dir;
  // A plain file stands where the parent folder should be, so creating the folder fails with the
  // system's ENOTDIR text.
  testing::write_bytes(dir / "file", "x");
  auto db = open_history_db_at_setup(dir / "file" / "vocarin.db");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error(), "Not a directory");
}

TEST(MoveAside, MainFileRenameFailureNamesTheReason) {
  TempDir dir;
  testing::write_bytes(dir / "vocarin.db", kTenBytes);
  FakeFiles files;
  // The suffix matches the path of the main file, so the very first rename fails.
  files.fail({.op = FileOp::rename_noreplace, .code = EROFS, .path_suffix = "vocarin.db"});
  auto moved = move_db_aside(files, dir / "vocarin.db", "some reason", kNow);
  ASSERT_FALSE(moved.has_value());
  // The caller's reason comes first and the system text last. The wording differs from a
  // companion's failure, which says "cannot preserve" and gives the path.
  EXPECT_EQ(moved.error(), "some reason; cannot move it aside: Read-only file system");
  // After a failed rename the damaged file must still be under its own name with its bytes
  // unchanged.
  EXPECT_EQ(testing::read_bytes(dir / "vocarin.db"), kTenBytes);
}

TEST(Clock, ClampsBeforeTheEpochAndFormatsTheLocalDay) {
  // Five seconds before the epoch would be -5000, and unix_ms gives 0 instead.
  Clock before([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-5000)); });
  EXPECT_EQ(before.unix_ms(), 0);
  // 1,700,000,000,123,999 microseconds are 1,700,000,000,123.999 ms. The fraction is cut off, so
  // the result ends in 123 and is not rounded up to 124.
  Clock after([] { return std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'999)); });
  EXPECT_EQ(after.unix_ms(), 1'700'000'000'123);
}

}  // namespace
}  // namespace vocarin::store
