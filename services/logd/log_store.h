// The telegram logger's SQLite side: the database "quorvan.db" with the table
// knx_v2 and its index on date_unix, in write-ahead logging, so readers
// never block a commit. Every operation opens the file, works and closes it
// again, so a panel's clear can delete the file between two operations.
// Statements that carry values are prepared once and take them as bound
// parameters; the panel's free SQL runs under an authorizer that keeps it
// to the log table. One lock orders the operations of the worker and of a
// restarting thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <atomic>
#include <mutex>
#include <string>

#include "foundation/clock.h"
#include "settings/log_record.h"

struct sqlite3;
struct sqlite3_stmt;

class CLogStore {
 public:
  // Rows a free SQL statement may send, and their bytes in all.
  static constexpr int kSqlMaxRows = 100000;
  static constexpr std::size_t kSqlMaxBytes = 8u * 1024u * 1024u;
  // A free SQL statement is stopped after this long, or once SQLite holds
  // this much more memory than when it began: the logger waits for it, and
  // a runaway query must never hold up the log for more than a few seconds.
  static constexpr int kSqlTimeLimitMs = 3000;
  static constexpr int64_t kSqlMemoryLimit = 32 * 1024 * 1024;
  // The longest text or blob a free SQL statement may build.
  static constexpr int kSqlMaxLength = 1024 * 1024;
  // Longest status line or row text, terminator excluded.
  static constexpr std::size_t kSqlTextMax = 2047;
  // Records per transfer message.
  static constexpr std::size_t kTransferBatch = 1000;
  // Rows the record cap deletes with one statement.
  static constexpr int64_t kTrimChunk = 1000;

  explicit CLogStore(const CClock& clock) : m_clock(clock) {}
  CLogStore(const CLogStore&) = delete;
  CLogStore& operator=(const CLogStore&) = delete;

  void SetPath(const std::string& path);
  std::string Path() const;
  // Tests on a slow or emulated host give the row cap room to be reached.
  void SetSqlTimeLimitMs(int ms) { m_sql_time_limit_ms = ms; }

  // After each commit a passive checkpoint moves what it can of the
  // write-ahead log into the database; SQLite starts the log afresh when
  // it was all moved. Another connection that holds an old snapshot (a
  // shell or a backup reading with a transaction open) keeps the pages
  // after it in the log, which then grows with every commit (about 110
  // bytes a row) until that reader ends. Nothing is lost, but the disk
  // fills: a log beyond this size whose pages wait is said in one line, at
  // most once an hour.
  static constexpr int64_t kWalWarnBytes = 4 * 1024 * 1024;
  static constexpr int64_t kWalLineIntervalMs = 3600 * 1000;
  void SetWalWarnBytes(int64_t bytes) { m_wal_warn_bytes = bytes; }

  // Logs "LOGD::create database: %s\n", opens (creating the file) and
  // creates the table and its index. 1 on success.
  int CreateDatabase();
  // Brings a database of an older version up to date: write-ahead logging
  // and the index on date_unix (built once, logged). 1 when the table and
  // its index are there.
  int UpdateDatabase();
  // Rows of knx_v2; 0 when the database cannot be opened or read.
  int64_t CountRecords();
  // The record cap: once the table holds more than max_records + 2000
  // rows, the id of the newest row to delete (all but the max_records
  // newest go), else 0; -1 when the table cannot be read. It reads the id
  // range and at most the rows the cap keeps, not the whole table.
  int64_t CapBoundary(uint32_t max_records);
  // Deletes the oldest rows with an id up to last_id in one transaction,
  // kTrimChunk at a time, and commits once budget_ms have passed (-1: no
  // limit) with `more` set when rows up to last_id are left, so a large
  // trim goes in steps with the panels' queries between them. Returns the
  // number deleted, or -1 when nothing was (logged).
  int64_t DeleteUpTo(int64_t last_id, int budget_ms, bool& more);
  // Deletes the database file (and a journal or write-ahead log left beside
  // it). 1 when no database file is left.
  int RemoveDatabase();

  // Writes the records in one transaction and, with delete_before set,
  // deletes the rows older than it in the same transaction. Returns the
  // number written, or -1 when nothing was stored (logged; the transaction
  // was rolled back, so the caller still owns every record).
  long WriteRecords(const LogRecord* records, std::size_t count, const int64_t* delete_before);

  // The rows, all of them or those with from <= date_unix <= to (range
  // only when both are non-zero), in batches of at most kTransferBatch.
  // Returns the number of rows, or -1 when the database cannot be opened
  // (then no batch is sent).
  using BatchFn = std::function<void(const LogRecord* records, std::size_t count)>;
  long TransferRecords(int64_t from, int64_t to, const BatchFn& batch);

  // The panel's free SQL. Status lines and row texts go to the callbacks
  // (at most kSqlTextMax characters each). It runs under an authorizer
  // that keeps it to the log table and refuses functions that load code or
  // show memory addresses, and under the limits above.
  using TextFn = std::function<void(const std::string& text)>;
  void ExecuteSql(const std::string& sql, const TextFn& status, const TextFn& row);

  // Imports the records of an open record file inside one transaction.
  // Records with a time below 1 or after now, and (with min < max) values
  // outside [min, max], are skipped; `imported` counts across files and a
  // progress line goes out every 2001 records. `stop` set ends it before
  // its next record. Returns 1 when the records were committed (the caller
  // may delete the file), 0 when an insert or the commit failed, -1 when
  // the database could not be opened or prepared and kImportStopped when
  // `stop` ended it; in all these cases nothing was stored (the
  // transaction was rolled back) and the file must stay. `between`, when
  // given, runs every kImportBreakEvery records read: the caller's work
  // that must not wait for the whole file (it must not use the store).
  static constexpr int kImportStopped = -2;
  static constexpr long kImportBreakEvery = 1000;
  int ImportFile(std::FILE* f, double min, double max, int64_t now, long& imported, const std::atomic<bool>& stop,
                 const std::function<void()>& between = {});

  // The statements that build the table and its index; the store runs them
  // before every write, so a table that was dropped comes back.
  static const char kCreateSql[];
  static const char kIndexSql[];

 private:
  class Writer;

  // The passive checkpoint after a commit, and the line about a log that
  // cannot shrink. Under m_lock.
  void after_commit_locked(sqlite3* db);

  const CClock& m_clock;
  mutable std::mutex m_lock;  // one operation at a time
  std::string m_path;         // guarded by m_lock
  std::atomic<int> m_sql_time_limit_ms{kSqlTimeLimitMs};
  std::atomic<int64_t> m_wal_warn_bytes{kWalWarnBytes};
  int64_t m_wal_said_ms = -1;  // guarded by m_lock; -1: never
};
