// Shared pieces of the telegram logger's tests: a clock the test sets, a
// channel built from a few fields, telegrams, a capture of the log lines and
// of the sent client messages, and a look into the database.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>

#include "foundation/log.h"
#include "foundation/telegram.h"
#include "foundation/clock.h"
#include "settings/service_files.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

// UTC, so local times are the same on every machine.
class TestClock : public CClock {
 public:
  int64_t Now() const override { return t; }
  void LocalTime(int64_t when, std::tm& out) const override {
    const std::time_t tt = static_cast<std::time_t>(when);
    gmtime_r(&tt, &out);
  }
  void Local(int64_t when, std::tm& out) const { LocalTime(when, out); }
  std::atomic<int64_t> t{1700000000};  // Tuesday 14 November 2023 22:13:20 UTC
};

// The logger's host: the test's clock, and every client message recorded.
class LogTestHost : public RecordingHost {
 public:
  explicit LogTestHost(const TestClock& clock) : m_test_clock(clock) {}
  const CClock& Clock() const override { return m_test_clock; }
  // The messages sent so far, as SentMsg.
  std::vector<struct SentMsg> Sent() const;

 private:
  const TestClock& m_test_clock;
};

struct ChannelSpec {
  uint8_t main, middle, sub;
  uint8_t eis = 5;
  int changes_only = 1;
  double max_diff = 0.0;
  int filter_timer = 0;
  int filter_timer_day = 0;
  int aktiv = 1;
};

inline LogChannelConfig make_channel(const ChannelSpec& s) {
  LogChannelConfig c{};
  c.m_eib_unit.Addr_Write[0] = s.main;
  c.m_eib_unit.Addr_Write[1] = s.middle;
  c.m_eib_unit.Addr_Write[2] = s.sub;
  c.m_eib_unit.Eis_Typ = s.eis;
  c.m_aktiv = s.aktiv;
  c.m_changes_only = s.changes_only;
  c.m_max_diff = s.max_diff;
  c.m_filter_timer = s.filter_timer;
  c.m_filter_timer_day = s.filter_timer_day;
  return c;
}

inline TelegramRecord make_tgm(uint8_t main, uint8_t middle, uint8_t sub, double value, unsigned eis = 5,
                               uint8_t cmd = CMD_WRITE, uint8_t from = FROM_EIBD) {
  TelegramRecord t{};
  const uint8_t dst[3] = {main, middle, sub};
  const uint8_t src[3] = {1, 1, 12};
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  t.from = from;
  return t;
}

struct SentMsg {
  int32_t typ;
  std::vector<uint8_t> data;
  int32_t sock;
  std::string text() const { return data.empty() ? std::string() : std::string(reinterpret_cast<const char*>(data.data())); }
};

inline std::vector<SentMsg> LogTestHost::Sent() const {
  std::vector<SentMsg> out;
  for (const RecordingHost::Message& m : Messages()) out.push_back({m.typ, m.payload, m.target});
  return out;
}


// Runs a query on a database file and returns each row as "a|b|c".
inline std::vector<std::string> query(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  // A reader that meets the logger opening or checkpointing the log waits
  // for it, as a panel's query does, instead of reading nothing.
  sqlite3_busy_timeout(db, 20000);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(s); ++c) {
        if (c) row += "|";
        const unsigned char* v = sqlite3_column_text(s, c);
        row += v ? reinterpret_cast<const char*>(v) : "NULL";
      }
      rows.push_back(row);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

inline bool exec(const std::string& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open(db_path.c_str(), &db) == SQLITE_OK && sqlite3_busy_timeout(db, 20000) == SQLITE_OK &&
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}
