#include "db.h"

namespace zivra::devserver {

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  // Owned before the error check, so if the constructor throws, the destroyed member finalizes
  // whatever handle came back.
  st_.reset(raw);
  if (rc != SQLITE_OK) throw Failure(std::string("sqlite prepare: ") + sqlite3_errmsg(db));
}

void Stmt::check(int rc) const {
  if (rc != SQLITE_OK) throw Failure(std::string("sqlite bind: ") + sqlite3_errmsg(db_));
}

Stmt& Stmt::bind(int index, std::int64_t value) {
  check(sqlite3_bind_int64(st_.get(), index, value));
  return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the view need not outlive the
  // call.
  check(sqlite3_bind_text64(st_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int index, const Bytes& value) {
  // A null data pointer would bind NULL; an empty blob stays an empty blob.
  static const std::uint8_t none = 0;
  const void* data = value.empty() ? &none : value.data();
  check(sqlite3_bind_blob64(st_.get(), index, data, value.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bindBlob(int index, std::string_view bytes) {
  static const char none = 0;
  const void* data = bytes.empty() ? &none : bytes.data();
  check(sqlite3_bind_blob64(st_.get(), index, data, bytes.size(), SQLITE_TRANSIENT));
  return *this;
}

Stmt& Stmt::bindNull(int index) {
  check(sqlite3_bind_null(st_.get(), index));
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw Failure(std::string("sqlite step: ") + sqlite3_errmsg(db_));
}

// Steps to the end and discards any rows; it also finishes a statement whose first row was already
// read.
void Stmt::run() {
  while (step()) {
  }
}

std::int64_t Stmt::integer(int column) const { return sqlite3_column_int64(st_.get(), column); }

std::string Stmt::text(int column) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), column));
  int n = sqlite3_column_bytes(st_.get(), column);
  // A NULL column gives a null pointer and maps to an empty string, so only isNull tells NULL from
  // empty.
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

Bytes Stmt::blob(int column) const {
  auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_.get(), column));
  int n = sqlite3_column_bytes(st_.get(), column);
  return p ? Bytes(p, p + n) : Bytes();
}

std::string Stmt::blobText(int column) const {
  auto* p = static_cast<const char*>(sqlite3_column_blob(st_.get(), column));
  int n = sqlite3_column_bytes(st_.get(), column);
  return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

bool Stmt::isNull(int column) const { return sqlite3_column_type(st_.get(), column) == SQLITE_NULL; }

Result<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // An empty path becomes ":memory:", a database private to this connection that vanishes with it.
  int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &raw, flags, nullptr);
  // Wrapped at once so the handle is closed on every return. SQLite may return a handle even when
  // opening fails, and that handle holds the error message.
  Db db(raw);
  if (rc != SQLITE_OK) {
    return fail("cannot open database " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  try {
    db.exec("PRAGMA foreign_keys = ON");
    // WAL and the busy timeout are set only for a file; an in-memory database skips them.
    if (!path.empty()) {
      db.exec("PRAGMA journal_mode = WAL");
      db.exec("PRAGMA busy_timeout = 5000");
    }
  } catch (const Failure& e) {
    return fail("cannot open database " + path + ": " + e.what());
  }
  return db;
}

void Db::exec(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(conn_.get(), sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw Failure("sqlite: " + text);
  }
}

// IMMEDIATE takes the write lock when the transaction begins, not at its first write.
Tx::Tx(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (done_) return;
  try {
    db_.exec("ROLLBACK");
  } catch (const Failure&) {
    // SQLite may already have rolled back on its own after the error that got
    // us here; nothing is left to undo.
  }
}

void Tx::commit() {
  db_.exec("COMMIT");
  // done_ is set only once COMMIT succeeds; if COMMIT throws, the destructor still issues
  // ROLLBACK.
  done_ = true;
}

}  // namespace zivra::devserver
