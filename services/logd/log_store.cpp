#include "services/logd/log_store.h"

#include <sqlite3.h>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log.h"
#include "services/log_tables/log_record_io.h"
#include "services/log_tables/sqlite_db.h"

const char CLogStore::kCreateSql[] =
    "create table if not exists knx_v2(id integer primary key asc, date_unix integer, date_str text(24), "
    "src_addr_str text(12), dst_addr_str text(12), eis_typ integer, cmd integer, value real);";
const char CLogStore::kIndexSql[] = "create index if not exists knx_v2_date_unix on knx_v2(date_unix);";

namespace {

constexpr char kInsertSql[] =
    "insert into knx_v2 (  date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value) values "
    "(?,?,?,?,?,?,?);";
constexpr char kCountSql[] = "select Count(*) from knx_v2";
// The record cap: the range of the row ids (two subqueries, each reading
// one end of the table, where one select of both would read it all), the
// n-th newest id, and the oldest rows up to an id, a chunk at a time.
constexpr char kIdRangeSql[] = "select (select min(id) from knx_v2), (select max(id) from knx_v2)";
constexpr char kNewestIdSql[] = "select id from knx_v2 where id <= ? order by id desc limit 1 offset ?";
constexpr char kCapSql[] =
    "delete from knx_v2 where id in( select id from knx_v2 where id <= ? order by id asc limit ?)";
constexpr char kRetentionSql[] = "delete from knx_v2 where date_unix < ?";
constexpr char kIndexThereSql[] =
    "select count(*) from sqlite_master where type = 'index' and name = 'knx_v2_date_unix'";
// A transfer does not send the date text: its column stays empty, so a
// range's rows are sorted without it.
constexpr char kSelectAllSql[] = "select id,date_unix,NULL,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_v2";
// The index on date_unix finds the range; the rows still go out in the
// table's order.
constexpr char kSelectRangeSql[] =
    "select id,date_unix,NULL,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_v2 "
    "where date_unix >= ? and date_unix <= ? order by id";

const SqliteLines kLines{QV_LOG_FORMAT("LOGD::error open database: %s\n"), QV_LOG_FORMAT("LOGD::sqlite: %s\n")};

// The logger's own names for the shared handles.
class Db : public SqliteDb {
 public:
  explicit Db(const std::string& path, bool quiet = false) : SqliteDb(path, kLines, quiet) {}
};
using Stmt = SqliteStmt;

// The journal mode of the open database, lower case; empty when it cannot
// be read or set.
std::string journal_mode(const Db& db, const char* sql) {
  Stmt s;
  if (sqlite3_prepare_v2(db.get(), sql, -1, s.out(), nullptr) != SQLITE_OK || s.get() == nullptr) return "";
  if (sqlite3_step(s.get()) != SQLITE_ROW) return "";
  const unsigned char* mode = sqlite3_column_text(s.get(), 0);
  return mode != nullptr ? reinterpret_cast<const char*>(mode) : "";
}

// Keeps the database in write-ahead logging: a reader (a panel's query, a
// maintenance shell holding a read transaction) then never blocks the
// logger's commit. The mode is stored in the file; a file in the old
// rollback journal mode is converted the first time it can be (the change
// needs the file to itself). Returns whether the database is in that mode;
// with `report` a conversion and a failed one are logged.
bool use_wal(const Db& db, const std::string& path, bool report) {
  const std::string was = journal_mode(db, "PRAGMA journal_mode");
  if (was == "wal") return true;
  if (journal_mode(db, "PRAGMA journal_mode=WAL") == "wal") {
    log_printf("LOGD::database now in write-ahead logging: %s\n", path.c_str());
    return true;
  }
  if (report)
    log_printf("LOGD::database stays in journal mode %s: %s\n", was.empty() ? "?" : was.c_str(),
               sqlite3_errmsg(db.get()));
  return false;
}

// A single-value count; -1 when it cannot be read (logged).
int64_t count_rows(const Db& db) {
  Stmt s;
  if (!s.Prepare(db, kCountSql)) return -1;
  if (sqlite3_step(s.get()) != SQLITE_ROW) {
    db.Log_Error();
    return -1;
  }
  return sqlite3_column_int64(s.get(), 0);
}

std::string cut(std::string text) {
  if (text.size() > CLogStore::kSqlTextMax) text.resize(CLogStore::kSqlTextMax);
  return text;
}

// The free SQL may read every table and change the rows of the log table;
// it may not attach files, change the schema, set pragmas or load code.
int free_sql_authorizer(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
      return a1 != nullptr && strcasecmp(a1, "knx_v2") == 0 ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_FUNCTION: {
      // Loading code, and fts3_tokenizer, which hands out (and takes) the
      // address of a tokenizer in memory.
      static const char* const kDenied[] = {"load_extension", "fts3_tokenizer"};
      if (a2 == nullptr) return SQLITE_DENY;
      for (const char* f : kDenied)
        if (strcasecmp(a2, f) == 0) return SQLITE_DENY;
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      if (a1 == nullptr) return SQLITE_DENY;
      // Pragmas that only read, some with a table or index name.
      static const char* const kWithName[] = {"table_info", "table_xinfo", "index_list", "index_info",
                                              "index_xinfo", "foreign_key_list", "integrity_check",
                                              "quick_check"};
      static const char* const kBare[] = {"page_count", "page_size", "freelist_count", "user_version",
                                          "schema_version", "application_id", "encoding", "journal_mode",
                                          "auto_vacuum", "data_version", "compile_options"};
      for (const char* p : kWithName)
        if (strcasecmp(a1, p) == 0) return SQLITE_OK;
      if (a2 != nullptr) return SQLITE_DENY;
      for (const char* p : kBare)
        if (strcasecmp(a1, p) == 0) return SQLITE_OK;
      return SQLITE_DENY;
    }
    default:
      return SQLITE_DENY;
  }
}

// Stops a free SQL statement that runs too long or takes too much memory.
struct SqlWatch {
  std::chrono::steady_clock::time_point deadline;
  sqlite3_int64 memory_limit;
  bool stopped = false;
};

int sql_progress(void* arg) {
  SqlWatch* w = static_cast<SqlWatch*>(arg);
  if (std::chrono::steady_clock::now() > w->deadline || sqlite3_memory_used() > w->memory_limit) {
    w->stopped = true;
    return 1;
  }
  return 0;
}

}  // namespace

// An open database with a transaction and the prepared insert: the flush
// and the import write through it. A writer that is not committed rolls
// back when it goes.
class CLogStore::Writer {
 public:
  explicit Writer(const CClock& clock) : m_clock(clock) {}
  ~Writer() {
    m_insert.Reset();
    // SQLite ends some failed transactions by itself.
    if (m_db) m_db->Rollback();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Opens, makes sure the table and its index are there, begins and
  // compiles the insert.
  bool Begin(const std::string& path) {
    m_db.reset(new Db(path));
    if (!m_db->ok()) return false;
    use_wal(*m_db, path, false);
    if (!m_db->Exec(kCreateSql) || !m_db->Exec(kIndexSql)) return false;
    if (!m_db->Exec("BEGIN TRANSACTION")) return false;
    return m_insert.Prepare(*m_db, kInsertSql);
  }

  bool Insert(const LogRecord& r) {
    sqlite3_stmt* s = m_insert.get();
    Log_Bind_Record(s, r, m_clock);
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return true;
    m_db->Log_Error();
    return false;
  }

  // The retention inside the same transaction; a failure is only logged.
  void DeleteBefore(int64_t t) {
    Stmt s;
    if (!s.Prepare(*m_db, kRetentionSql)) return;
    sqlite3_bind_int64(s.get(), 1, t);
    if (sqlite3_step(s.get()) != SQLITE_DONE) m_db->Log_Error();
  }

  bool Commit() {
    m_insert.Reset();
    return m_db->Exec("END TRANSACTION");  // on failure the destructor rolls back
  }

  sqlite3* get() const { return m_db->get(); }

 private:
  const CClock& m_clock;
  std::unique_ptr<Db> m_db;
  Stmt m_insert;
};

void CLogStore::after_commit_locked(sqlite3* db) {
  int in_log = 0;
  int moved = 0;
  if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &moved) != SQLITE_OK) return;
  if (moved >= in_log) return;  // all in the database: the log starts afresh
  struct stat st;
  const std::string wal = m_path + "-wal";
  if (::stat(wal.c_str(), &st) != 0 || static_cast<int64_t>(st.st_size) <= m_wal_warn_bytes.load()) return;
  const int64_t now = m_clock.MonotonicMs();
  if (m_wal_said_ms >= 0 && now - m_wal_said_ms < kWalLineIntervalMs) return;
  m_wal_said_ms = now;
  // Nothing is lost, so no error; but the file grows on the board's flash
  // until whoever holds the snapshot lets go: a warning.
  log_printf_at(qv::LogPriority::kWarning,
                "LOGD::write-ahead log %s is %lld bytes and grows: another connection to the database holds an old "
                "snapshot (a reader with a transaction open), so %d of its %d pages cannot go into the database; "
                "nothing is lost, and it shrinks once that reader ends\n",
                wal.c_str(), static_cast<long long>(st.st_size), in_log - moved, in_log);
}

void CLogStore::SetPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_path = path;
}

std::string CLogStore::Path() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_path;
}

int CLogStore::CreateDatabase() {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("LOGD::create database: %s\n", m_path.c_str());
  Db db(m_path);
  if (!db.ok()) return 0;
  use_wal(db, m_path, true);
  return db.Exec(kCreateSql) && db.Exec(kIndexSql) ? 1 : 0;
}

int CLogStore::UpdateDatabase() {
  std::lock_guard<std::mutex> lock(m_lock);
  Db db(m_path);
  if (!db.ok()) return 0;
  use_wal(db, m_path, true);
  if (!db.Exec(kCreateSql)) return 0;
  Stmt s;
  if (!s.Prepare(db, kIndexThereSql)) return 0;
  const bool indexed = sqlite3_step(s.get()) == SQLITE_ROW && sqlite3_column_int(s.get(), 0) > 0;
  s.Reset();
  if (indexed) return 1;
  // Once for a database of an older version: it takes a while on a large
  // table, and the rows stay as they are.
  log_printf("LOGD::create index on date_unix...\n");
  if (!db.Exec(kIndexSql)) return 0;
  log_printf("LOGD::create index on date_unix finished\n");
  return 1;
}

int64_t CLogStore::CountRecords() {
  std::lock_guard<std::mutex> lock(m_lock);
  Db db(m_path);
  if (!db.ok()) return 0;
  const int64_t n = count_rows(db);
  return n < 0 ? 0 : n;
}

int64_t CLogStore::CapBoundary(uint32_t max_records) {
  std::lock_guard<std::mutex> lock(m_lock);
  Db db(m_path);
  if (!db.ok()) return -1;
  const int64_t keep = static_cast<int64_t>(max_records);
  // The ids bound the count: a table whose ids span no more than the cap
  // holds no more rows, and nothing needs counting.
  Stmt range;
  if (!range.Prepare(db, kIdRangeSql)) return -1;
  if (sqlite3_step(range.get()) != SQLITE_ROW) {
    db.Log_Error();
    return -1;
  }
  if (sqlite3_column_type(range.get(), 0) == SQLITE_NULL) return 0;  // empty
  const int64_t max_id = sqlite3_column_int64(range.get(), 1);
  if (max_id - sqlite3_column_int64(range.get(), 0) + 1 <= keep + 2000) return 0;
  range.Reset();
  // The newest row that goes is the one after the max_records newest; the
  // cap runs only when 2000 more lie behind it. Both walk the rows the cap
  // keeps, never the whole table.
  Stmt newest;
  if (!newest.Prepare(db, kNewestIdSql)) return -1;
  auto nth_newest = [&](int64_t below, int64_t n, int64_t& id) {
    sqlite3_reset(newest.get());
    sqlite3_bind_int64(newest.get(), 1, below);
    sqlite3_bind_int64(newest.get(), 2, n);
    const int rc = sqlite3_step(newest.get());
    if (rc == SQLITE_ROW) id = sqlite3_column_int64(newest.get(), 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) db.Log_Error();
    return rc;
  };
  int64_t boundary = 0;
  int rc = nth_newest(max_id, keep, boundary);
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return -1;
  int64_t behind = 0;
  rc = nth_newest(boundary, 2000, behind);
  if (rc == SQLITE_DONE) return 0;
  return rc == SQLITE_ROW ? boundary : -1;
}

int64_t CLogStore::DeleteUpTo(int64_t last_id, int budget_ms, bool& more) {
  std::lock_guard<std::mutex> lock(m_lock);
  more = false;
  Db db(m_path);
  if (!db.ok() || !db.Exec("BEGIN TRANSACTION")) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  int64_t deleted = 0;
  {
    Stmt s;
    if (!s.Prepare(db, kCapSql)) {
      db.Rollback();
      return -1;
    }
    for (;;) {
      sqlite3_bind_int64(s.get(), 1, last_id);
      sqlite3_bind_int64(s.get(), 2, kTrimChunk);
      if (sqlite3_step(s.get()) != SQLITE_DONE) {
        db.Log_Error();
        s.Reset();
        db.Rollback();
        return -1;
      }
      sqlite3_reset(s.get());
      const int64_t gone = sqlite3_changes(db.get());
      deleted += gone;
      if (gone < kTrimChunk) break;  // none left up to last_id
      if (budget_ms >= 0 && std::chrono::steady_clock::now() >= deadline) {
        more = true;
        break;
      }
    }
  }
  if (!db.Exec("END TRANSACTION")) {
    db.Rollback();
    more = false;
    return -1;
  }
  after_commit_locked(db.get());
  return deleted;
}

int CLogStore::RemoveDatabase() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return 1;
  // A journal or write-ahead log that outlived its database would be
  // played into the new one.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((m_path + suffix).c_str());
  if (::unlink(m_path.c_str()) == 0 || errno == ENOENT) return 1;
  log_printf("LOGD::error delete database: %s: %s\n", m_path.c_str(), std::strerror(errno));
  return 0;
}

long CLogStore::WriteRecords(const LogRecord* records, std::size_t count, const int64_t* delete_before) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("LOGD::write records to database...\n");
  Writer w(m_clock);
  if (!w.Begin(m_path)) return -1;
  long written = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!w.Insert(records[i])) return -1;
    ++written;
  }
  if (delete_before != nullptr) w.DeleteBefore(*delete_before);
  if (!w.Commit()) return -1;
  log_printf("LOGD::write records to database finished, %ld records\n", written);
  after_commit_locked(w.get());
  return written;
}

long CLogStore::TransferRecords(int64_t from, int64_t to, const BatchFn& batch) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("LOGD::Open Database...\n");
  Db db(m_path);
  if (!db.ok()) return -1;
  log_printf("LOGD::Open Database - OK\n");

  std::vector<LogRecord> records;
  records.reserve(kTransferBatch);
  long rows = 0;
  {
    Stmt s;
    const bool range = from != 0 && to != 0;
    if (sqlite3_prepare_v2(db.get(), range ? kSelectRangeSql : kSelectAllSql, -1, s.out(), nullptr) != SQLITE_OK) {
      log_printf("LOGD::Error: %d : %s\n", sqlite3_errcode(db.get()), sqlite3_errmsg(db.get()));
    } else {
      if (range) {
        sqlite3_bind_int64(s.get(), 1, from);
        sqlite3_bind_int64(s.get(), 2, to);
      }
      for (;;) {
        const int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
          log_printf("LOGD::Error: %d : %s\n", rc, sqlite3_errmsg(db.get()));
          break;
        }
        LogRecord r;
        Log_Column_Record(s.get(), r);
        records.push_back(r);
        ++rows;
        if (records.size() == kTransferBatch) {
          batch(records.data(), records.size());
          records.clear();
        }
      }
    }
  }
  if (!records.empty()) batch(records.data(), records.size());
  return rows;
}

void CLogStore::ExecuteSql(const std::string& sql, const TextFn& status, const TextFn& row) {
  std::lock_guard<std::mutex> lock(m_lock);
  status(cut("execute sql: " + sql));
  Db db(m_path, true);
  if (!db.ok()) {
    status(cut("error open database: " + m_path));
    return;
  }
  sqlite3* h = db.get();
  // VACUUM (INTO a file) attaches a database internally and passes no
  // authorizer: no attached database at all closes that door too.
  sqlite3_limit(h, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_db_config(h, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_set_authorizer(h, free_sql_authorizer, nullptr);
  sqlite3_limit(h, SQLITE_LIMIT_LENGTH, kSqlMaxLength);
  SqlWatch watch{std::chrono::steady_clock::now() + std::chrono::milliseconds(m_sql_time_limit_ms.load()),
                 sqlite3_memory_used() + kSqlMemoryLimit};
  sqlite3_progress_handler(h, 1000, sql_progress, &watch);

  Stmt s;
  if (sqlite3_prepare_v2(h, sql.data(), static_cast<int>(sql.size()), s.out(), nullptr) != SQLITE_OK ||
      s.get() == nullptr) {
    status("error execute sql command");
    return;
  }
  long rows = 0;
  std::size_t bytes = 0;
  std::string text;
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
      text.clear();
      const int columns = sqlite3_column_count(s.get());
      for (int c = 0; c < columns && text.size() < kSqlTextMax; ++c) {
        const char* v = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), c));
        if (v != nullptr) text.append(v, strnlen(v, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), c))));
        text.push_back('\t');
      }
      text = cut(text);
      bytes += text.size() + 1;
      row(text);
      ++rows;
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      if (watch.stopped) {
        log_printf_at(qv::LogPriority::kWarning, "LOGD::Log_Sql - statement stopped at its time or memory limit\n");
      }
      status(cut(std::string("error: ") + sqlite3_errmsg(h)));
      break;
    }
    if (rows > kSqlMaxRows - 1 || bytes >= kSqlMaxBytes) {
      status("MaxRecords: " + std::to_string(rows));
      break;
    }
  }
  status("SQL finished");
}

int CLogStore::ImportFile(std::FILE* f, double min, double max, int64_t now, long& imported,
                          const std::atomic<bool>& stop, const std::function<void()>& between) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("LOGD::start import databse...\n");
  const long before = imported;
  Writer w(m_clock);
  if (!w.Begin(m_path)) return -1;
  LogRecord r;
  long read = 0;
  while (Log_Read_Record(f, r)) {
    if (between && ++read % kImportBreakEvery == 0) between();
    // The writer rolls back what this file inserted.
    if (stop.load()) {
      imported = before;
      return kImportStopped;
    }
    if (r.time < 1 || r.time > now) continue;
    if (min < max && !(r.value >= min && r.value <= max)) continue;
    if (!w.Insert(r)) {
      imported = before;
      return 0;
    }
    ++imported;
    if (imported % 2001 == 0) log_printf("LOGD::records: %ld processed\n", imported);
  }
  log_printf("LOGD::finished import databse, %ld records\n", imported);
  if (w.Commit()) {
    after_commit_locked(w.get());
    return 1;
  }
  imported = before;
  return 0;
}
