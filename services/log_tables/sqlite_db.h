// The SQLite handles of the log tables: a database file opened for one
// operation, a prepared statement, and the columns that the telegram
// logger's table and the presence simulation's table share (date_unix,
// date_str, src_addr_str, dst_addr_str, eis_typ, cmd, value). Values are
// always bound, never printed into SQL text. Each owner passes the lines it
// logs its failures with.
#pragma once

#include <string>

#include "foundation/clock.h"
#include "settings/log_record.h"

struct sqlite3;
struct sqlite3_stmt;

// The failure lines of an owner: each takes one "%s" (the path, the
// database's message) and is marked QV_LOG_FORMAT; they are errors.
struct SqliteLines {
  const char* open_error;
  const char* sql_error;
};

class SqliteDb {
 public:
  // Opens (creating the file); a failure is logged unless quiet.
  SqliteDb(const std::string& path, const SqliteLines& lines, bool quiet = false);
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  bool ok() const { return m_db != nullptr; }
  sqlite3* get() const { return m_db; }
  // Runs a statement without values; an error is logged.
  bool Exec(const char* sql);
  // Logs the database's last error.
  void Log_Error() const;
  // Rolls back a transaction that is still open.
  void Rollback();

 private:
  sqlite3* m_db = nullptr;
  const SqliteLines& m_lines;
};

class SqliteStmt {
 public:
  SqliteStmt() = default;
  ~SqliteStmt();
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;

  // Compiles sql; an error is logged.
  bool Prepare(const SqliteDb& db, const char* sql);
  sqlite3_stmt* get() const { return m_stmt; }
  sqlite3_stmt** out() { return &m_stmt; }
  void Reset();

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Binds a record to parameters 1..7 of an insert into the shared columns:
// the time, its local date text "YYYY-MM-DD hh:mm:ss:000", the address
// texts and the value with six decimals.
void Log_Bind_Record(sqlite3_stmt* insert, const LogRecord& r, const CClock& clock);
// A record from columns 1..7 of a row of "id, date_unix, date_str,
// src_addr_str, dst_addr_str, eis_typ, cmd, value".
void Log_Column_Record(sqlite3_stmt* row, LogRecord& r);
