// The presence simulation's recordings on disk: the table knx_aw_sim of
// "quorvan_aw_sim.db", with the columns of the telegram logger's table.
// Every operation opens the file, works in one transaction and closes it;
// a failed write is rolled back whole, so the table holds the old rows or
// the new ones, never a part. Only the daemon's worker uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "settings/log_record.h"

class CAwSimStore {
 public:
  static const char kCreateSql[];

  explicit CAwSimStore(const CClock& clock) : m_clock(clock) {}
  CAwSimStore(const CAwSimStore&) = delete;
  CAwSimStore& operator=(const CAwSimStore&) = delete;

  void SetPath(const std::string& path) { m_path = path; }
  const std::string& Path() const { return m_path; }

  // Logs "AW_SIM::CREATE DATABASE: %s\n" and creates the table. False when
  // that failed (logged).
  bool Create();
  // Every row, in table order. False (and out empty) when the database
  // cannot be opened or a row cannot be read (logged).
  bool ReadAll(std::vector<LogRecord>& out);
  // In one transaction: with replace, delete every row first; insert the
  // records; with delete_before, delete the rows older than it; with
  // keep_newest, delete all but that many of the newest rows. False when
  // anything failed (logged; rolled back).
  bool Write(const std::vector<LogRecord>& records, bool replace, const int64_t* delete_before,
             std::size_t keep_newest = 0);
  // Deletes every row. False when that failed (logged).
  bool Clear();

 private:
  const CClock& m_clock;
  std::string m_path;
};
