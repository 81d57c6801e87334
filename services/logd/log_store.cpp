#include "services/logd/log_store.h"

#include <sqlite3.h>

#include <strings.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/log.h"
#include "services/logd/log_record_io.h"
#include "services/logd/sqlite_db.h"

const char CLogStore::kCreateSql[] =
    "create table if not exists knx_v2(id integer primary key asc, date_unix integer, date_str text(24), "
    "src_addr_str text(12), dst_addr_str text(12), eis_typ integer, cmd integer, value real);";

namespace {

constexpr char kInsertSql[] =
    "insert into knx_v2 (  date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value) values "
    "(?,?,?,?,?,?,?);";
constexpr char kCountSql[] = "select Count(*) from knx_v2";
constexpr char kCapSql[] = "delete from knx_v2 where id in( select id from knx_v2 order by id asc limit ?)";
constexpr char kRetentionSql[] = "delete from knx_v2 where date_unix < ?";
constexpr char kSelectAllSql[] =
    "select id,date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_v2";
constexpr char kSelectRangeSql[] =
    "select id,date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_v2 "
    "where date_unix >= ? and date_unix <= ?";

const SqliteLines kLines{"LOGD::error open database: %s\n", "LOGD::sqlite: %s\n"};

// The logger's own names for the shared handles.
class Db : public SqliteDb {
 public:
  explicit Db(const std::string& path, bool quiet = false) : SqliteDb(path, kLines, quiet) {}
};
using Stmt = SqliteStmt;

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

  // Opens, makes sure the table is there, begins and compiles the insert.
  bool Begin(const std::string& path) {
    m_db.reset(new Db(path));
    if (!m_db->ok()) return false;
    if (!m_db->Exec(kCreateSql)) return false;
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

 private:
  const CClock& m_clock;
  std::unique_ptr<Db> m_db;
  Stmt m_insert;
};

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
  return db.Exec(kCreateSql) ? 1 : 0;
}

int64_t CLogStore::CountRecords() {
  std::lock_guard<std::mutex> lock(m_lock);
  Db db(m_path);
  if (!db.ok()) return 0;
  const int64_t n = count_rows(db);
  return n < 0 ? 0 : n;
}

int CLogStore::LimitRecords(uint32_t max_records) {
  std::lock_guard<std::mutex> lock(m_lock);
  Db db(m_path);
  if (!db.ok()) return 0;
  db.Exec("BEGIN TRANSACTION");
  const int64_t count = count_rows(db);
  int result = count >= 0 ? 1 : 0;
  if (count > static_cast<int64_t>(max_records) + 2000) {
    Stmt s;
    if (s.Prepare(db, kCapSql)) {
      sqlite3_bind_int64(s.get(), 1, count - static_cast<int64_t>(max_records));
      if (sqlite3_step(s.get()) != SQLITE_DONE) {
        db.Log_Error();
        result = 0;
      }
    } else {
      result = 0;
    }
  }
  if (!db.Exec("END TRANSACTION")) result = 0;
  return result;
}

int CLogStore::RemoveDatabase() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_path.empty()) return 1;
  // A journal that outlived its database would be played into the new one.
  ::unlink((m_path + "-journal").c_str());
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
  SqlWatch watch{std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqlTimeLimitMs),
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
      if (watch.stopped) log_printf("LOGD::Log_Sql - statement stopped at its time or memory limit\n");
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

int CLogStore::ImportFile(std::FILE* f, double min, double max, int64_t now, long& imported) {
  std::lock_guard<std::mutex> lock(m_lock);
  log_printf("LOGD::start import databse...\n");
  const long before = imported;
  Writer w(m_clock);
  if (!w.Begin(m_path)) return -1;
  LogRecord r;
  while (Log_Read_Record(f, r)) {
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
  if (w.Commit()) return 1;
  imported = before;
  return 0;
}
