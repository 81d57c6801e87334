// The presence simulation's table; see aw_sim_store.h.
#include "services/aw_sim/aw_sim_store.h"

#include <sqlite3.h>

#include "foundation/log.h"
#include "services/log_tables/sqlite_db.h"

// Every read, write and clear runs this first, so each works even on a new file; once the table
// exists, "if not exists" makes it a no-op.
const char CAwSimStore::kCreateSql[] =
    "create table if not exists knx_aw_sim(id integer primary key asc, date_unix integer, date_str text(24), "
    "src_addr_str text(12), dst_addr_str text(12), eis_typ integer, cmd integer, value real);";

namespace {

const SqliteLines kLines{QV_LOG_FORMAT("AW_SIM::ERROR OPEN DATABASE: %s\n"),
                         QV_LOG_FORMAT("AW_SIM::SQLITE ERROR: %s\n")};

constexpr char kInsertSql[] =
    "insert into knx_aw_sim (  date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value) values "
    "(?,?,?,?,?,?,?);";
constexpr char kSelectSql[] =
    "select id,date_unix,date_str,src_addr_str,dst_addr_str,eis_typ,cmd,value from knx_aw_sim";
constexpr char kDeleteAllSql[] = "delete from knx_aw_sim";
constexpr char kDeleteBeforeSql[] = "delete from knx_aw_sim where date_unix < ?";
// The subquery skips `offset` ids from the highest, and everything up to the id it lands on is
// deleted. Example: with ids 1 to 10 and offset 3, it skips 10, 9 and 8 and lands on 7, so rows 1
// to 7 go and 8 to 10 stay. With fewer rows than offset plus one, it yields null, and nothing is
// deleted.
constexpr char kKeepNewestSql[] =
    "delete from knx_aw_sim where id <= (select id from knx_aw_sim order by id desc limit 1 offset ?)";

}  // namespace

bool CAwSimStore::Create() {
  log_printf("AW_SIM::CREATE DATABASE: %s\n", m_path.c_str());
  SqliteDb db(m_path, kLines);
  return db.ok() && db.Exec(kCreateSql);
}

bool CAwSimStore::ReadAll(std::vector<LogRecord>& out) {
  out.clear();
  SqliteDb db(m_path, kLines);
  if (!db.ok() || !db.Exec(kCreateSql) || !db.Exec("BEGIN TRANSACTION")) return false;
  SqliteStmt s;
  if (!s.Prepare(db, kSelectSql)) return false;
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      log_printf("AW_SIM::ERROR: %d : %s\n", rc, sqlite3_errmsg(db.get()));
      // A step error drops the rows read so far, so the caller never gets part of the table.
      out.clear();
      return false;
    }
    LogRecord r;
    Log_Column_Record(s.get(), r);
    out.push_back(r);
  }
  s.Reset();
  db.Exec("END TRANSACTION");
  return true;
}

bool CAwSimStore::Write(const std::vector<LogRecord>& records, bool replace, const int64_t* delete_before,
                        std::size_t keep_newest) {
  SqliteDb db(m_path, kLines);
  if (!db.ok() || !db.Exec(kCreateSql) || !db.Exec("BEGIN TRANSACTION")) return false;
  // The delete runs inside the transaction opened above, so a later failure's rollback brings the
  // old rows back.
  bool ok = !replace || db.Exec(kDeleteAllSql);
  SqliteStmt insert;
  ok = ok && insert.Prepare(db, kInsertSql);
  for (std::size_t i = 0; ok && i < records.size(); ++i) {
    Log_Bind_Record(insert.get(), records[i], m_clock);
    ok = sqlite3_step(insert.get()) == SQLITE_DONE;
    if (!ok) db.Log_Error();
    // Reset lets the same prepared insert be bound again for the next record, whether or not its
    // step succeeded.
    sqlite3_reset(insert.get());
  }
  insert.Reset();
  auto delete_rows = [&](const char* sql, int64_t arg) {
    SqliteStmt del;
    if (!del.Prepare(db, sql)) return false;
    sqlite3_bind_int64(del.get(), 1, arg);
    if (sqlite3_step(del.get()) == SQLITE_DONE) return true;
    db.Log_Error();
    return false;
  };
  // The date filter and the trim run after the inserts, so the new records count among the rows
  // they may delete or keep.
  if (ok && delete_before != nullptr) ok = delete_rows(kDeleteBeforeSql, *delete_before);
  if (ok && keep_newest > 0) ok = delete_rows(kKeepNewestSql, static_cast<int64_t>(keep_newest));
  if (ok && db.Exec("END TRANSACTION")) return true;
  // A part of the records must never replace the whole table.
  db.Rollback();
  return false;
}

bool CAwSimStore::Clear() {
  SqliteDb db(m_path, kLines);
  // No explicit transaction here, because the single delete statement is atomic by itself.
  return db.ok() && db.Exec(kCreateSql) && db.Exec(kDeleteAllSql);
}
