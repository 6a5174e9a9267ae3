/*
 * Wraps SQLite's C interface in two owning types: a connection holds the database handle, and a
 * statement holds one prepared statement plus a borrowed pointer to that handle for its error
 * messages. Work runs from open through prepare and bind to step or run, with columns read while a
 * row is current. Failures are returned as SqliteError values, built right after the failing call.
 * The handle is opened without SQLite's own locking, so callers must not use one connection from
 * two threads at once; HistoryDb ensures this with its mutex.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace vocarin::store {

namespace {

// Call it before any further call on the same connection, which could replace the message.
SqliteError error_of(sqlite3* db, int rc) {
  SqliteError e;
  e.code = rc;
  // The connection's message describes the call that just failed; without a
  // connection (open ran out of memory) only the code's own text is left.
  e.message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return e;
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The statement held so far is finalized first, or it would leak. The self-check keeps an object
// from finalizing the statement it is about to keep.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

// A moved-from object holds null, which sqlite3_finalize ignores.
Statement::~Statement() { sqlite3_finalize(stmt_); }

SqliteError Statement::error(int rc) const { return error_of(db_, rc); }

// Parameter indexes start at 1, while the column indexes of the readers below start at 0.
SqlResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// SQLite stores a NaN as NULL, so a NOT NULL column rejects it; callers have to replace NaN
// beforehand.
SqlResult<void> Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view may end before the
  // statement runs. The explicit size means no closing zero is needed.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  // The explicit view selects the text overload exactly; a plain string would fit several
  // overloads only by conversion and be ambiguous.
  return bind(index, std::string_view(*text));
}

SqlResult<void> Statement::bind(int index, std::optional<std::string_view> text) {
  if (!text) return bind_null(index);
  return bind(index, *text);
}

SqlResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

// True means a row is ready for the column readers, false that the statement has finished. The
// mask drops the extended part of the code.
SqlResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if ((rc & 0xff) == SQLITE_ROW) return true;
  if ((rc & 0xff) == SQLITE_DONE) return false;
  // Taken before the reset, so that code and message belong to the failed step.
  SqliteError e = error(rc);
  // A failed statement is reset so that it releases its locks at once.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

bool Statement::column_is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
  // The text is fetched before its size, since the fetch may convert the value and the size must
  // be that of the converted text. SQL NULL gives an empty string here.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

std::optional<std::string> Statement::column_optional_text(int column) const {
  // The type is asked first because it is undefined once a read has converted the value. This
  // keeps NULL apart from an empty text.
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The connection's own handle is closed before the other's is taken over, leaving the other empty.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  if (db_ != nullptr) {
    // Statements are owned by RAII objects that never outlive the
    // connection's users, so the plain close succeeds; close_v2 keeps the
    // handle safe even if one were left.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

SqliteError Connection::error(int rc) const { return error_of(db_, rc); }

SqlResult<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // With the URI flag a path beginning with "file:" is read as a URI. A missing file is created.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The extended code of a failed open is only known once extended codes
    // are on; ask the handle for it when there is one.
    if (db != nullptr) rc = sqlite3_extended_errcode(db);
    // A failed open usually still yields a handle; its message is read first, and then the handle
    // must be closed.
    SqliteError e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on the handle has an owner, so the early return below closes it.
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5000 ms for a lock held by another connection before reporting that the database
  // is busy.
  rc = sqlite3_busy_timeout(db, 5000);
  if (rc != SQLITE_OK) return std::unexpected(connection.error(rc));
  return connection;
}

// Compiles only the first statement of `sql`; use execute_batch for several.
SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  return Statement(db_, stmt);
}

// Each statement is compiled only after the one before it has run, as it may need its result:
// CREATE INDEX in the first migration step needs the table just created. The batch is not atomic
// by itself; apply_step puts a transaction around it.
SqlResult<void> Connection::execute_batch(std::string_view sql) {
  const char* at = sql.data();
  const char* end = sql.data() + sql.size();
  while (at < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error(rc));
    }
    // `tail` points just past the compiled statement, so the loop advances even when there was
    // nothing to run.
    at = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    Statement statement(db_, stmt);
    auto ran = statement.run();
    if (!ran) return ran;
  }
  return {};
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// Autocommit is off from BEGIN until COMMIT or ROLLBACK, including a rollback SQLite makes by
// itself after some errors.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

SqlResult<std::int64_t> Connection::user_version() {
  auto stmt = prepare("PRAGMA user_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError{SQLITE_ERROR, "user_version returned no row"});
  return stmt->column_int64(0);
}

}  // namespace vocarin::store
