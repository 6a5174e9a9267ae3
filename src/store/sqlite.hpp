// A thin RAII layer over the SQLite 3 C API: one connection, prepared
// statements with typed binds and column reads. Every failure carries the
// extended result code and sqlite3_errmsg of the failing call, because
// callers decide from the primary code whether a damaged file may be moved
// aside. SQL texts are fixed strings of the callers; values always travel as
// bound parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vocarin::store {

struct SqliteError {
  int code = 0;  // extended result code
  std::string message;

  int primary() const { return code & 0xff; }
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, double value);
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, const std::optional<std::string>& text);
  SqlResult<void> bind(int index, std::optional<std::string_view> text);
  SqlResult<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  SqlResult<bool> step();
  // Steps until done; for statements that return no rows.
  SqlResult<void> run();

  // Columns are numbered from 0.
  bool column_is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string> column_optional_text(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteError error(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens (creating when missing) with SQLITE_OPEN_READWRITE | CREATE | URI
  // | NOMUTEX, extended result codes on and a busy timeout of 5000 ms.
  static SqlResult<Connection> open(const std::string& path);

  bool is_open() const { return db_ != nullptr; }
  void close();

  SqlResult<Statement> prepare(std::string_view sql);
  // Runs every statement of a fixed batch text in order, stopping at the
  // first failure.
  SqlResult<void> execute_batch(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open.
  bool in_transaction() const;
  // The value of the user_version pragma (the first column of its one row).
  SqlResult<std::int64_t> user_version();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  SqliteError error(int rc) const;

  sqlite3* db_ = nullptr;
};

}  // namespace vocarin::store
