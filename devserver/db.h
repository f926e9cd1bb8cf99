// A thin RAII layer over one SQLite connection: the connection (Db), prepared
// statements with bound parameters (Stmt) and a transaction guard (Tx).
//
// Values only ever reach SQL through bound parameters. Every SQLite failure is
// unexpected here (the schema is ours and the statements are fixed), so each
// one throws Failure with SQLite's message.
//
// A Db is not thread-safe: its owner serialises all use of it and of the
// statements made from it. Statements must not outlive their Db.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra::devserver {

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);

  Stmt& bind(int index, std::int64_t value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const Bytes& value);
  Stmt& bindNull(int index);
  // Binds raw bytes held in a string (HTTP bodies arrive that way).
  Stmt& bindBlob(int index, std::string_view bytes);

  // Binds every argument in order, starting at parameter 1.
  template <class... Args>
  Stmt& bindAll(const Args&... args) {
    int index = 0;
    (bindOne(++index, args), ...);
    return *this;
  }

  // Advances to the next row: true when there is one, false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::int64_t integer(int column) const;
  std::string text(int column) const;
  Bytes blob(int column) const;
  std::string blobText(int column) const;
  bool isNull(int column) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };

  void bindOne(int index, std::int64_t value) { bind(index, value); }
  void bindOne(int index, int value) { bind(index, static_cast<std::int64_t>(value)); }
  void bindOne(int index, std::string_view value) { bind(index, value); }
  void bindOne(int index, const std::string& value) { bind(index, std::string_view(value)); }
  void bindOne(int index, const char* value) { bind(index, std::string_view(value)); }
  void bindOne(int index, const Bytes& value) { bind(index, value); }
  void bindOne(int index, std::nullptr_t) { bindNull(index); }
  void check(int rc) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> st_;
};

class Db {
 public:
  // An empty path opens a private in-memory database. A file database is put
  // in WAL mode. Foreign keys are enforced either way.
  static Result<Db> open(const std::string& path);

  Stmt prepare(std::string_view sql) { return Stmt(conn_.get(), sql); }
  // Runs one or more statements without parameters (schema, pragmas).
  void exec(const char* sql);
  std::int64_t changes() const { return sqlite3_changes64(conn_.get()); }

 private:
  struct Close {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Db(sqlite3* conn) : conn_(conn) {}

  std::unique_ptr<sqlite3, Close> conn_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless commit() ran.
class Tx {
 public:
  explicit Tx(Db& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace zivra::devserver
