// The presence simulation: while recording is on it records the writes to a
// configured set of units, sorted by weekday; while playing is on it repeats
// each recorded write on the same weekday at the same hour, minute and
// second. Two control units switch recording and playing and exclude each
// other. The recordings live in memory and in the table knx_aw_sim of
// "quorvan_aw_sim.db" in the configuration directory. Its start opens it as
// "AW_SIM" when "m_enable" is set.
//
// The recordings are bounded: a recorded unit's write is kept only when its
// value changed since the unit's last kept write, at most
// kMaxPerUnitMinute a minute per unit (a further change in that minute
// takes the place of the unit's last record, so the minute ends on the
// value the unit ended on), and at most kMaxRecords in all; a write beyond
// that is dropped with one log line a minute.
//
// Threads: the worker records, switches modes, reads and writes the
// database (also the hourly write, which the tick thread only asks for);
// the 1 s tick replays. One lock of the daemon guards the lists, the replay
// buffer and the modes; SQLite never runs under it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "services/aw_sim/aw_sim_store.h"
#include "settings/service_files.h"

// Keeps the newest recording of a weekday list whole, and of the older
// recordings only what lies after the time of day where the newest one
// ended: every record of an earlier day than the newest record whose time
// of day (seconds included) lies before the newest record's goes.
void AwSim_Prune(std::vector<LogRecord>& list, const CClock& clock);

class CQuorvan_AW_Sim : public CQuorvan_DAEMOND {
 public:
  static constexpr char kDatabaseName[] = "quorvan_aw_sim.db";
  // The bounds of the recordings (see above).
  static constexpr int kMaxPerUnitMinute = 10;
  static constexpr std::size_t kMaxRecords = 100000;

  explicit CQuorvan_AW_Sim(CDaemonHost& host);
  int start() override;
  int close() override;
  void Thread_Init() override;
  void Thread_Exit() override;
  void Thread_Cycle() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  // A panel's AW_Sim_Clear, answered with AW_Sim_Clear_Ok.
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  void Thread_OnTimer_1s() override;
  void Thread_OnTimer_1h() override;

  // Prunes and stores the recordings (on the worker; public for tests).
  void AW_SIM_write_records();

  // For tests: the records of a weekday (0 Sunday; at release 5.308 the
  // records not yet stored, whatever the day), the modes, the waits of the
  // replay buffer.
  std::vector<LogRecord> Day_Records(int weekday) const;
  bool Playing() const;
  bool Recording() const;
  std::vector<int> Buffer_Waits() const;
  // For tests: a lower limit in all than kMaxRecords.
  void Set_Record_Limit(std::size_t records) { m_record_limit = records; }

 protected:
  // False, said with their count, when records the worker's exit could not
  // write are left: the stop loses them.
  bool Held_At_Stop() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::AW_Sim_Clear};
  struct ReplayItem {
    int wait;  // seconds
    TelegramRecord telegram;
  };

  // What a start hands to the worker.
  struct Run {
    AwSimConfig config;
    std::string path;
  };

  // Loads the lists from the table; false when the table could not be read.
  bool AW_SIM_read_records();
  // m_lock held: selects the records of the current minute.
  void AW_SIM_replay(const std::tm& now);
  // m_lock held: the write of a record, to the buffer or at once.
  TelegramRecord replay_telegram(const LogRecord& r) const;
  // A write of 0 to a control unit, when it has an EIS type.
  void switch_off(const EibUnit& unit);
  void on_record_unit(double value);
  void on_play_unit(double value);
  // The write at the worker's exit and every hour (at release 5.308 only
  // while recording).
  void periodic_write();
  // Release 5.308: the new records go into the table, the old ones out.
  void write_new_records();
  void load_replay_list();
  // A record of a recorded unit's new value.
  LogRecord make_record(const TelegramRecord& tgm, const EibUnit& unit) const;
  // m_lock held: keeps the record of recorded unit `unit` in `list` within
  // the bounds; `total` is what all lists hold. True when `list` changed.
  bool keep_record(std::size_t unit, const LogRecord& r, std::vector<LogRecord>& list, std::size_t total);
  void clear_all(int32_t sock);

  CAwSimStore m_store;

  std::mutex m_pending_lock;
  std::shared_ptr<const Run> m_pending;

  // The worker's own, from the start that began its run.
  AwSimConfig m_config{};
  bool m_read_ok = false;  // the table was read: a write may replace it
  // What the bounds know of each recorded unit (in the order of
  // m_config.units) since recording began.
  struct UnitKept {
    bool any = false;     // a write of this recording was kept
    double value = 0.0;   // the value last kept
    int64_t minute = -1;  // the minute (Unix time / 60) of `count`
    int count = 0;        // records kept in that minute
  };
  std::vector<UnitKept> m_kept;
  std::size_t m_record_limit = kMaxRecords;
  qv::DropLog m_drops{1};

  // Guarded by m_lock.
  mutable std::mutex m_lock;
  bool m_playing = false;
  bool m_recording = false;
  int m_last_minute = -1;
  int m_test_day = 0;
  std::size_t m_test_index = 0;
  std::array<std::vector<LogRecord>, 7> m_days;  // 0 Sunday .. 6 Saturday
  std::array<bool, 7> m_new_records{};
  std::size_t m_unwritten = 0;  // records the lists gained since they were stored
  uint64_t m_appends = 0;  // records appended since the start
  std::deque<ReplayItem> m_buffer;
  // Release 5.308: recorded and not yet stored; what plays.
  std::vector<LogRecord> m_new_list;
  std::vector<LogRecord> m_replay_list;

  // Read by the tick thread.
  std::atomic<int32_t> m_test_mode{0};
  std::atomic<bool> m_write_due{false};
};
