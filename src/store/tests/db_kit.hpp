// Helpers for database tests: a temporary folder, a fixed clock, and raw
// SQLite access for building fixture files and reading results.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "store/history_db.hpp"

namespace vocarin::store::testing {

// Owns a fresh folder for one test and deletes it with everything in it at scope end. It is not
// copyable because a second owner would remove the folder while the first still used it. Declare
// it before the databases inside it, so that they are destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vocarin-db-XXXXXX").string();
    // mkdtemp writes the generated name over the six X characters in place, so the pattern has to
    // be a mutable string, and path_ is taken only afterwards. A constructor has no way to return
    // a failure, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload reports failure without a filesystem_error, which would terminate
    // the program if it left a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A clock that reads a shared, settable instant.
struct FixedClock {
  // Shared rather than held by value, so that clocks already handed out see later changes.
  std::shared_ptr<std::int64_t> ms = std::make_shared<std::int64_t>(0);

  explicit FixedClock(std::int64_t start_ms) { *ms = start_ms; }
  Clock clock() const {
    // The lambda keeps its own reference to the instant: a Clock stays valid after this FixedClock
    // is gone, and a later set() still reaches it.
    auto shared = ms;
    return Clock([shared] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(*shared));
    });
  }
  void set(std::int64_t value) const { *ms = value; }
};

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file yields an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A raw connection for fixtures and checks, outside the code under test.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    // SQLite normally hands back a connection even when opening fails. The message is read from
    // it, and the destructor still has to close it.
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
    }
  }

  // Every row of a query, each column as text ("NULL" for null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The pointer is good only until the next step or finalize, so the text is copied into the
        // row at once.
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<none>") : r[0][0];
  }

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The schema of version 1, as an earlier release left it.
inline constexpr const char* kSchemaV1 =
    "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, created_at INTEGER NOT NULL, "
    "text TEXT NOT NULL, audio_seconds REAL NOT NULL DEFAULT 0, language TEXT, model TEXT, "
    "pinned INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX history_created ON history(created_at);"
    "CREATE TABLE stats_days (day TEXT PRIMARY KEY, words INTEGER NOT NULL, seconds REAL NOT NULL, "
    "wait REAL NOT NULL, count INTEGER NOT NULL);";

// A fresh database at the current version for history and statistics tests.
inline HistoryDb open_test_db(const TempDir& dir, const FixedClock& clock) {
  auto db = open_history_db_at_setup(dir / "vocarin.db", platform::files::real_files(), clock.clock());
  // ASSERT macros need a function returning void, and there is no database to return here, so the
  // failure is recorded and the process stops.
  if (!db) {
    ADD_FAILURE() << db.error();
    std::abort();
  }
  return std::move(*db);
}

}  // namespace vocarin::store::testing
