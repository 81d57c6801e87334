// The SQLite handles of the log tables; see sqlite_db.h.
#include "services/log_tables/sqlite_db.h"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/c_number.h"
#include "foundation/drop_log.h"
#include "foundation/log.h"
#include "services/log_tables/log_record_io.h"

namespace {

// Another process (a maintenance shell) may hold the file for a moment;
// waiting is better than losing a write.
constexpr int kBusyTimeoutMs = 5000;

// The log tables keep the six decimals the value column always had.
double six_decimals(double v) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, 6);
  if (res.ec != std::errc()) return v;
  *res.ptr = '\0';
  return qv::c_strtod(buf);
}

// A database whose directory is not there fails at every opening: the
// owner opens it for each of its steps.
qv::FileFailureLines& open_failures() {
  static qv::FileFailureLines lines("failed openings");
  return lines;
}

}  // namespace

SqliteDb::SqliteDb(const std::string& path, const SqliteLines& lines, bool quiet) : m_lines(lines) {
  int rc = SQLITE_CANTOPEN;
  if (!path.empty()) {
    rc = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
      sqlite3_extended_result_codes(m_db, 0);
      open_failures().Worked(path);
      return;
    }
  }
  // SQLite's reason, and the system's where SQLite had one from it.
  std::string why = m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc);
  const int sys = m_db != nullptr ? sqlite3_system_errno(m_db) : 0;
  if (sys != 0) why = why + " (" + std::strerror(sys) + ")";
  if (m_db != nullptr) {
    sqlite3_close(m_db);
    m_db = nullptr;
  }
  if (quiet) return;
  char line[1024];
  std::snprintf(line, sizeof line, m_lines.open_error, path.c_str());
  std::size_t len = std::strlen(line);
  if (len > 0 && line[len - 1] == '\n') line[--len] = '\0';
  open_failures().Failure(path, qv::LogPriority::kError, std::string(line) + ": " + why + "\n");
}

SqliteDb::~SqliteDb() {
  if (m_db != nullptr) sqlite3_close(m_db);
}

bool SqliteDb::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(m_db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  log_printf_at(qv::LogPriority::kError, m_lines.sql_error, err != nullptr ? err : sqlite3_errmsg(m_db));
  sqlite3_free(err);
  return false;
}

void SqliteDb::Log_Error() const {
  log_printf_at(qv::LogPriority::kError, m_lines.sql_error, m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory");
}

void SqliteDb::Rollback() {
  // SQLite ends some failed transactions by itself.
  if (m_db != nullptr && sqlite3_get_autocommit(m_db) == 0) Exec("ROLLBACK");
}

SqliteStmt::~SqliteStmt() { sqlite3_finalize(m_stmt); }

bool SqliteStmt::Prepare(const SqliteDb& db, const char* sql) {
  if (sqlite3_prepare_v2(db.get(), sql, -1, &m_stmt, nullptr) == SQLITE_OK && m_stmt != nullptr) return true;
  db.Log_Error();
  return false;
}

void SqliteStmt::Reset() {
  sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
}

void Log_Bind_Record(sqlite3_stmt* s, const LogRecord& r, const CClock& clock) {
  std::tm lt{};
  clock.LocalTime(r.time, lt);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d %02d:%02d:%02d:%03d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec, 0);
  char src[12];
  char dst[12];
  Log_Format_Src(src, r.src_addr);
  Log_Format_Dst(dst, r.dst_addr);
  sqlite3_bind_int64(s, 1, r.time);
  sqlite3_bind_text(s, 2, date, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 3, src, -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, dst, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 5, r.eis_typ);
  sqlite3_bind_int(s, 6, r.cmd);
  sqlite3_bind_double(s, 7, six_decimals(r.value));
}

void Log_Column_Record(sqlite3_stmt* s, LogRecord& r) {
  r.time = sqlite3_column_int64(s, 1);
  Log_Parse_Address(reinterpret_cast<const char*>(sqlite3_column_text(s, 3)), r.src_addr);
  Log_Parse_Address(reinterpret_cast<const char*>(sqlite3_column_text(s, 4)), r.dst_addr);
  r.eis_typ = static_cast<uint8_t>(sqlite3_column_int(s, 5));
  r.cmd = static_cast<uint8_t>(sqlite3_column_int(s, 6));
  r.value = sqlite3_column_double(s, 7);
}
