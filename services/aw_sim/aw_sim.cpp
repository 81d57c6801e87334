// CQuorvan_AW_Sim: recording, replay and the stored lists; see aw_sim.h.
#include "services/aw_sim/aw_sim.h"

#include <algorithm>
#include <cstring>

#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "settings/settings.h"

namespace {

constexpr int kWeekdays = 7;
// Release 5.308 keeps at most this many days of recordings.
constexpr int32_t kMaxRecordDays = 7;

// The "asctime" text of a broken-down time, which ends the line.
std::string asctime_text(const std::tm& tm) {
  // asctime_r needs at least 26 bytes. A failed conversion still yields text ending in a newline,
  // which the log format strings rely on.
  char buf[64];
  return asctime_r(&tm, buf) != nullptr ? buf : "?\n";
}

// tm_yday is at most 365, so a factor of 400 keeps dates ordered across years: 31 December of year
// 123 gives 49564, and 1 January of year 124 gives 49600.
int64_t day_key(const std::tm& tm) { return static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday; }
// Seconds since midnight; for example, 18:30:05 gives 66605.
int time_of_day(const std::tm& tm) { return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec; }
// A weekday outside 0..6 falls back to Sunday's list.
int weekday_index(int wday) { return wday >= 0 && wday < kWeekdays ? wday : 0; }

}  // namespace

void AwSim_Prune(std::vector<LogRecord>& list, const CClock& clock) {
  // An empty list has no newest record to measure against.
  if (list.empty()) return;
  const auto newest = std::max_element(list.begin(), list.end(),
                                       [](const LogRecord& a, const LogRecord& b) { return a.time < b.time; });
  std::tm n{};
  clock.LocalTime(newest->time, n);
  // Days are compared by date, so a recording of last December stays older
  // than one of this January.
  const int64_t newest_day = day_key(n);
  const int newest_time = time_of_day(n);
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const LogRecord& r) {
                              std::tm t{};
                              clock.LocalTime(r.time, t);
                              // Both tests must hold. With the newest record on a Tuesday at
                              // 18:30:00, a Monday record at 18:00 goes and a Monday record at
                              // 19:00 stays. Every record of the newest record's own date stays.
                              return day_key(t) < newest_day && time_of_day(t) < newest_time;
                            }),
             list.end());
}

CQuorvan_AW_Sim::CQuorvan_AW_Sim(CDaemonHost& host) : CQuorvan_DAEMOND(host, FROM_AW_SIM), m_store(host.Clock()) {}

int CQuorvan_AW_Sim::start() {
  // Any running worker is stopped before the pending run it would read is replaced.
  close();
  const auto config = Host().Settings().m_aw_sim_config.Get();
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    // The pending run is dropped even when the simulation is disabled, so a later Thread_Init
    // finds none and returns at once.
    m_pending.reset();
  }
  if (config->m_enable == 0) return 0;
  // The configuration is copied into a Run that is not changed after publishing. The worker
  // therefore reads one consistent set, whatever a later start does.
  auto run = std::make_shared<Run>();
  run->config = *config;
  run->path = Host().Settings().Config_Path(kDatabaseName);
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    m_pending = std::move(run);
  }
  return open(1, 1, "AW_SIM");
}

int CQuorvan_AW_Sim::close() {
  // The recorded units and the lists belong to the worker: a worker that
  // outlives the wait keeps them until it has left.
  return CQuorvan_DAEMOND::close();
}

void CQuorvan_AW_Sim::Thread_Init() {
  std::shared_ptr<const Run> run;
  {
    std::lock_guard<std::mutex> lock(m_pending_lock);
    // Only the shared pointer is copied under the lock. The worker keeps its Run even if a later
    // start replaces m_pending.
    run = m_pending;
  }
  if (!run) return;
  m_config = run->config;
  // There is one UnitKept per configured unit, in the same order, so keep_record can index it by
  // the unit's position.
  m_kept.assign(m_config.units.size(), UnitKept{});
  m_store.SetPath(run->path);
  m_test_mode = m_config.m_record_test;
  m_write_due = false;
  bool unsaved = false;
  {
    // The modes and the lists belong to the daemon, not to one run; the
    // control units' values after a start set the modes again.
    std::lock_guard<std::mutex> lock(m_lock);
    // unsaved is true when any weekday still has records flagged as not stored.
    for (bool f : m_new_records) unsaved = unsaved || f;
    m_last_minute = -1;
    m_test_index = 0;
  }
  m_store.Create();
  // With qv::kRelease5308 the weekday lists are not loaded; starting playback reads the table into
  // m_replay_list instead.
  if constexpr (qv::kRelease5308) return;
  // Records that the last run could not store stay in the lists; reading
  // the table again would replace them with its older rows.
  if (unsaved) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& day : m_days) day.clear();
  }
  // m_read_ok is cleared before reading, so a failed read leaves AW_SIM_write_records refusing to
  // replace the table.
  m_read_ok = false;
  AW_SIM_read_records();
}

void CQuorvan_AW_Sim::periodic_write() {
  if constexpr (qv::kRelease5308) {
    bool recording;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      recording = m_recording;
    }
    if (recording) write_new_records();
  } else {
    AW_SIM_write_records();
  }
}

void CQuorvan_AW_Sim::Thread_Exit() {
  // Clearing the flag drops an hourly request that is still pending, so the exit writes only once.
  m_write_due = false;
  periodic_write();
}

bool CQuorvan_AW_Sim::Held_At_Stop() {
  std::size_t lost = 0;
  {
    // Said once: a further close of the stop finds nothing.
    std::lock_guard<std::mutex> lock(m_lock);
    // At release the unstored list is counted. Otherwise a flagged weekday reports at least one
    // record: flags set only by replacements leave m_unwritten at 0 and report 1.
    if constexpr (qv::kRelease5308) {
      lost = m_new_list.size();
      m_new_list.clear();
    } else if (std::find(m_new_records.begin(), m_new_records.end(), true) != m_new_records.end()) {
      // A change that took the place of a stored record adds none.
      lost = std::max<std::size_t>(m_unwritten, 1);
      m_new_records.fill(false);
      m_unwritten = 0;
    }
  }
  if (lost == 0) return true;
  log_printf("AW_SIM::close - %zu records not written to the database, lost\n", lost);
  return false;
}

void CQuorvan_AW_Sim::Thread_Cycle() {
  CQuorvan_DAEMOND::Thread_Cycle();
  // exchange clears the request as it takes it, so one hourly request gives exactly one write.
  if (m_write_due.exchange(false)) periodic_write();
}

void CQuorvan_AW_Sim::Thread_OnTimer_1h() {
  CQuorvan_DAEMOND::Thread_OnTimer_1h();
  // SQLite runs on the worker, never on the tick thread.
  if (m_thread_running.load() == 1) m_write_due = true;
}

bool CQuorvan_AW_Sim::AW_SIM_read_records() {
  std::vector<LogRecord> rows;
  // The table is read without m_lock; only merging the rows into the lists holds it.
  const bool ok = m_store.ReadAll(rows);
  std::lock_guard<std::mutex> lock(m_lock);
  if (ok) {
    // Records made while the table could not be read are newer than it.
    std::array<std::vector<LogRecord>, kWeekdays> days;
    for (const LogRecord& r : rows) {
      std::tm t{};
      Host().Clock().LocalTime(r.time, t);
      days[weekday_index(t.tm_wday)].push_back(r);
    }
    for (int d = 0; d < kWeekdays; ++d) {
      // Stored rows come first and the records already in memory follow. For example, 3 stored
      // Monday rows and 2 recorded ones give a Monday list of 5 in that order. On a failed read
      // the lists stay as they were.
      days[d].insert(days[d].end(), m_days[d].begin(), m_days[d].end());
      m_days[d].swap(days[d]);
    }
    m_read_ok = true;
  }
  return ok;
}

void CQuorvan_AW_Sim::AW_SIM_write_records() {
  if constexpr (qv::kRelease5308) {
    write_new_records();
    return;
  }
  // A table that was never read may hold older recordings: replacing it
  // with the lists would erase them.
  if (!m_read_ok && !AW_SIM_read_records()) {
    bool pending = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (bool f : m_new_records) pending = pending || f;
    }
    if (pending) log_printf("AW_SIM::WRITE RECORDS SKIPPED - stored recordings not read\n");
    return;
  }
  std::vector<LogRecord> all;
  uint64_t appends = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    bool any_records = false;
    bool any_new = false;
    for (int d = 0; d < kWeekdays; ++d) {
      any_records = any_records || !m_days[d].empty();
      any_new = any_new || m_new_records[d];
    }
    // Nothing is written when every list is empty or no weekday gained records since the last
    // store.
    if (!any_records || !any_new) return;
    for (int d = 0; d < kWeekdays; ++d)
      if (m_new_records[d]) AwSim_Prune(m_days[d], Host().Clock());
    for (const auto& day : m_days) all.insert(all.end(), day.begin(), day.end());
    // m_appends is sampled so the flags are cleared only if no record was kept while the table was
    // written without the lock.
    appends = m_appends;
  }
  log_printf("AW_SIM::WRITE RECORDS TO DATABASE...\n");
  if (!m_store.Write(all, true, nullptr)) return;  // the flags stay: the next write tries again
  log_printf("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, %d RECORDS\n", static_cast<int>(all.size()));
  std::lock_guard<std::mutex> lock(m_lock);
  // Records kept during the write are not in the table yet, so their flags stay set for the next
  // write.
  if (m_appends != appends) return;
  m_new_records.fill(false);
  m_unwritten = 0;
}

void CQuorvan_AW_Sim::write_new_records() {
  std::vector<LogRecord> records;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy is written, so recording can continue under m_lock while the table is being written.
    records = m_new_list;
  }
  const int64_t days = std::min(m_config.m_record_days, kMaxRecordDays);
  // The cutoff is now minus the kept days, capped at kMaxRecordDays: m_record_days 3 gives now -
  // 259200, and 30 gives now - 604800.
  const int64_t before = Host().Clock().Now() - days * 86400;
  if (!records.empty()) log_printf("AW_SIM::WRITE RECORDS TO DATABASE...\n");
  if (!m_store.Write(records, false, &before, m_record_limit)) return;  // the records stay for the next write
  if (!records.empty())
    log_printf("AW_SIM::WRITE RECORDS TO DATABASE FINISHED, %d RECORDS\n", static_cast<int>(records.size()));
  std::lock_guard<std::mutex> lock(m_lock);
  // Only the written prefix is removed, so records appended during the write stay. For example, 4
  // written and 2 added leave those 2.
  m_new_list.erase(m_new_list.begin(), m_new_list.begin() + static_cast<std::ptrdiff_t>(records.size()));
}

void CQuorvan_AW_Sim::load_replay_list() {
  std::vector<LogRecord> rows;
  // m_replay_list becomes whatever ReadAll leaves in rows.
  m_store.ReadAll(rows);
  std::lock_guard<std::mutex> lock(m_lock);
  m_replay_list.swap(rows);
}

void CQuorvan_AW_Sim::switch_off(const EibUnit& unit) {
  // A control unit without an EIS type gets no write.
  if (unit.Eis_Typ == 0) return;
  uint8_t sender[3];
  Host().SenderAddress(sender);
  TelegramRecord t;
  // A write of 0.0 to the unit's write address, sent with the host's sender address.
  Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, sender, 0.0, unit.Eis_Typ);
  Route(t);
}

void CQuorvan_AW_Sim::on_record_unit(double value) {
  if (value == 0) {
    bool was_on;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      was_on = m_recording;
      m_recording = false;
    }
    // At release a stop writes only if recording was on. Otherwise AW_SIM_write_records runs and
    // decides for itself whether anything is new.
    if constexpr (qv::kRelease5308) {
      if (!was_on) return;
      write_new_records();
    } else {
      AW_SIM_write_records();
    }
    log_printf("AW_SIM::RECORD_STOP\n");
    return;
  }
  log_printf("AW_SIM::RECORD_START\n");
  switch_off(m_config.EibUnitPlay);
  std::lock_guard<std::mutex> lock(m_lock);
  // A new recording keeps the first write of every unit.
  if (!m_recording) m_kept.assign(m_config.units.size(), UnitKept{});
  m_playing = false;
  m_recording = true;
}

void CQuorvan_AW_Sim::on_play_unit(double value) {
  if (value == 0) {
    std::lock_guard<std::mutex> lock(m_lock);
    // At release PLAY_STOP is logged only when playing was on; the other path always logs it.
    if (!qv::kRelease5308 || m_playing) log_printf("AW_SIM::PLAY_STOP\n");
    m_playing = false;
    // Clearing the buffer drops delayed writes still waiting, so nothing replays after a stop.
    m_buffer.clear();
    return;
  }
  log_printf("AW_SIM::PLAY_START\n");
  switch_off(m_config.EibUnitRecord);
  // At release a recording that is still on is stored first; otherwise the table is loaded as the
  // replay list.
  if constexpr (qv::kRelease5308) {
    bool recording;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      recording = m_recording;
    }
    if (recording)
      write_new_records();
    else
      load_replay_list();
  } else {
    AW_SIM_write_records();
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_buffer.clear();
  // With m_last_minute at -1, the next 1 s tick replays the current minute at once. Test mode
  // restarts from index 0 of weekday 0.
  m_last_minute = -1;
  m_test_day = 0;
  m_test_index = 0;
  m_playing = true;
  m_recording = false;
}

LogRecord CQuorvan_AW_Sim::make_record(const TelegramRecord& tgm, const EibUnit& unit) const {
  LogRecord r;
  std::memcpy(r.src_addr, tgm.src_addr, sizeof r.src_addr);
  std::memcpy(r.dst_addr, tgm.dst_addr, sizeof r.dst_addr);
  r.eis_typ = unit.Eis_Typ;
  r.cmd = tgm.cmd;
  r.value = EibUnit_Get_Value(unit);
  // The record's time is when the worker handles the write; it is not taken from the telegram.
  r.time = Host().Clock().Now();
  return r;
}

void CQuorvan_AW_Sim::Thread_OnNetvar(TelegramRecord tgm) {
  // The older release took writes only, also for the control units.
  if (qv::kRelease5308 ? tgm.cmd != CMD_WRITE : (tgm.cmd != CMD_RESPONSE && tgm.cmd != CMD_WRITE)) return;
  if (EibUnit_Match(m_config.EibUnitRecord, tgm.dst_addr)) {
    // The control unit's value is updated from the telegram before its handler reads it.
    std::memcpy(m_config.EibUnitRecord.Value, tgm.data, sizeof m_config.EibUnitRecord.Value);
    on_record_unit(EibUnit_Get_Value(m_config.EibUnitRecord));
  }
  if (EibUnit_Match(m_config.EibUnitPlay, tgm.dst_addr)) {
    std::memcpy(m_config.EibUnitPlay.Value, tgm.data, sizeof m_config.EibUnitPlay.Value);
    on_play_unit(EibUnit_Get_Value(m_config.EibUnitPlay));
  }
  // Values the server publishes after a start, and the simulation's own
  // writes, are no recordings.
  const bool ours = qv::kRelease5308 ? false : tgm.from == FROM_AW_SIM;
  for (std::size_t i = 0; i < m_config.units.size(); ++i) {
    EibUnit& unit = m_config.units[i];
    if (!EibUnit_Match(unit, tgm.dst_addr)) continue;
    // Every matching unit keeps its current value, even when the write is not recorded.
    std::memcpy(unit.Value, tgm.data, sizeof unit.Value);
    if (tgm.cmd != CMD_WRITE || tgm.from == FROM_UPDATE_INTERN || ours) continue;
    const LogRecord r = make_record(tgm, unit);
    std::tm t{};
    // The local time is taken before locking; it picks the weekday list.
    Host().Clock().LocalTime(r.time, t);
    std::lock_guard<std::mutex> lock(m_lock);
    // Recording is tested under m_lock, the same lock the mode handlers use.
    if (!m_recording) continue;
    if constexpr (qv::kRelease5308) {
      if (!keep_record(i, r, m_new_list, m_new_list.size())) continue;
    } else {
      std::size_t total = 0;
      // The limit counts the records of all weekdays, not just this one.
      for (const auto& day : m_days) total += day.size();
      const int d = weekday_index(t.tm_wday);
      const std::size_t before = m_days[d].size();
      if (!keep_record(i, r, m_days[d], total)) continue;
      m_new_records[d] = true;
      m_unwritten += m_days[d].size() - before;  // a replacement adds none
    }
    // Replacements count too, so any change made during a write keeps the flags set.
    ++m_appends;
  }
}

bool CQuorvan_AW_Sim::keep_record(std::size_t unit, const LogRecord& r, std::vector<LogRecord>& list,
                                  std::size_t total) {
  if (unit >= m_kept.size()) return false;
  UnitKept& k = m_kept[unit];
  // The first write of a recording is always considered, and later writes with an unchanged value
  // are skipped. A write back to an earlier, different value is kept.
  if (k.any && r.value == k.value) return false;  // no change
  // Minutes are whole Unix minutes: times 120 and 179 share minute 2, while 180 starts minute 3
  // and resets the count.
  const int64_t minute = r.time / 60;
  if (k.minute != minute) {
    k.minute = minute;
    k.count = 0;
  }
  // Past kMaxPerUnitMinute records, a further change replaces instead of adding. count does not
  // grow, and the total limit is not consulted.
  if (k.count >= kMaxPerUnitMinute) {
    // The unit's last record of this minute takes the newer value.
    for (auto it = list.rbegin(); it != list.rend() && it->time / 60 == minute; ++it) {
      if (std::memcmp(it->dst_addr, r.dst_addr, sizeof r.dst_addr) != 0) continue;
      *it = r;
      k.value = r.value;
      return true;
    }
    return false;  // already stored: the minute keeps what it has
  }
  // A full store drops the record without updating k.
  if (total >= m_record_limit) {
    m_drops.Drop(0, "AW_SIM::recordings full (%zu records), write to %d/%d/%d not recorded\n", total, r.dst_addr[0],
                 r.dst_addr[1], r.dst_addr[2]);
    return false;
  }
  list.push_back(r);
  k.any = true;
  k.value = r.value;
  ++k.count;
  return true;
}

void CQuorvan_AW_Sim::clear_all(int32_t sock) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // The modes are cleared first under the lock; the control units are then switched off without
    // holding it.
    m_playing = false;
    m_recording = false;
    m_buffer.clear();
  }
  switch_off(m_config.EibUnitPlay);
  switch_off(m_config.EibUnitRecord);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (auto& day : m_days) day.clear();
    m_new_records.fill(false);
    m_unwritten = 0;
    m_new_list.clear();
    m_replay_list.clear();
    // The bump stops an AW_SIM_write_records that began before the clear from clearing flags when
    // it ends.
    ++m_appends;
  }
  // Once the table is empty there is nothing left a write could erase.
  if (m_store.Clear()) m_read_ok = true;
  Host().SendToClients(netmsg::AW_Sim_Clear_Ok, sock);
}

void CQuorvan_AW_Sim::Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t, const uint8_t*, int32_t sock) {
  // Other message types are ignored.
  if (typ == netmsg::AW_Sim_Clear) clear_all(sock);
}

TelegramRecord CQuorvan_AW_Sim::replay_telegram(const LogRecord& r) const {
  uint8_t sender[3];
  Host().SenderAddress(sender);
  TelegramRecord t;
  // The replayed write goes to the recorded destination with the host's sender address, not the
  // recorded source.
  Netvar_From_Value(t, CMD_WRITE, r.dst_addr, sender, r.value, r.eis_typ);
  return t;
}

void CQuorvan_AW_Sim::AW_SIM_replay(const std::tm& now) {
  if (!m_playing) return;
  const CClock& clock = Host().Clock();
  if (m_test_mode.load() != 0) {
    // Test mode: one record a second, weekday after weekday.
    const std::vector<LogRecord>* list = nullptr;
    // Eight tries cover every weekday plus a return to the first, so empty days are skipped within
    // one call. Example: with Sunday and Monday empty and Tuesday holding 3 records, m_test_day
    // moves 0, 1, 2 and Tuesday's first record plays.
    for (int tries = 0; tries <= kWeekdays; ++tries) {
      list = qv::kRelease5308 ? &m_replay_list : &m_days[weekday_index(m_test_day)];
      if (m_test_index < list->size()) break;
      list = nullptr;
      m_test_index = 0;
      // At release the single list restarts from index 0 on the next call once it is used up.
      if (qv::kRelease5308) return;
      m_test_day = (m_test_day + 1) % kWeekdays;
    }
    if (list == nullptr) return;
    const LogRecord& r = (*list)[m_test_index];
    std::tm t{};
    clock.LocalTime(r.time, t);
    log_printf("AW_SIM::REPLAY_SIM: %s", asctime_text(t).c_str());
    Route(replay_telegram(r));
    // After a day's last record, the next call starts the next weekday.
    if (++m_test_index >= list->size()) {
      m_test_index = 0;
      if (!qv::kRelease5308) m_test_day = (m_test_day + 1) % kWeekdays;
    }
    return;
  }
  const std::vector<LogRecord>& list = qv::kRelease5308 ? m_replay_list : m_days[weekday_index(now.tm_wday)];
  for (const LogRecord& r : list) {
    std::tm t{};
    clock.LocalTime(r.time, t);
    // The weekday test matters at release, where m_replay_list holds records of every day.
    if (t.tm_hour != now.tm_hour || t.tm_min != now.tm_min || t.tm_wday != now.tm_wday) continue;
    if constexpr (qv::kRelease5308) {
      log_printf("AW_SIM::REPLAY: %d.%d.%d->%d/%d/%d, %s", r.src_addr[0], r.src_addr[1], r.src_addr[2], r.dst_addr[0],
                 r.dst_addr[1], r.dst_addr[2], asctime_text(t).c_str());
      Route(replay_telegram(r));
    } else {
      log_printf("AW_SIM::REPLAY:ADD_BUFFER: %d.%d.%d->%d/%d/%d, %s", r.src_addr[0], r.src_addr[1], r.src_addr[2],
                 r.dst_addr[0], r.dst_addr[1], r.dst_addr[2], asctime_text(t).c_str());
      // The record's second becomes the wait. A write made at hh:mm:42 is pushed with wait 42, and
      // the first decrement runs in the same tick.
      m_buffer.push_back(ReplayItem{t.tm_sec, replay_telegram(r)});
    }
  }
}

void CQuorvan_AW_Sim::Thread_OnTimer_1s() {
  CQuorvan_DAEMOND::Thread_OnTimer_1s();
  if (m_thread_running.load() != 1) return;
  std::tm now{};
  Host().Clock().LocalNow(now);
  std::lock_guard<std::mutex> lock(m_lock);
  // m_lock is held across AW_SIM_replay, as it requires. Test mode replays every second; otherwise
  // replay runs only when the minute differs from the last one replayed.
  if (m_test_mode.load() != 0) {
    AW_SIM_replay(now);
  } else if (now.tm_min != m_last_minute) {
    AW_SIM_replay(now);
    m_last_minute = now.tm_min;
  }
  if (!m_playing || m_buffer.empty()) return;
  // Every wait counts down each second, but only the front is checked and at most one telegram
  // leaves per tick. Two items with wait 5 both reach 0 after five ticks: the first is routed then
  // and the second on the next tick.
  for (ReplayItem& item : m_buffer)
    if (item.wait > 0) --item.wait;
  if (m_buffer.front().wait != 0) return;
  const TelegramRecord t = m_buffer.front().telegram;
  m_buffer.pop_front();
  log_printf("AW_SIM::REPLAY_DELAYED: %d.%d.%d->%d/%d/%d, %s", t.src_addr[0], t.src_addr[1], t.src_addr[2],
             t.dst_addr[0], t.dst_addr[1], t.dst_addr[2], asctime_text(now).c_str());
  Route(t);
}

std::vector<LogRecord> CQuorvan_AW_Sim::Day_Records(int weekday) const {
  std::lock_guard<std::mutex> lock(m_lock);
  // A copy is returned, so callers read it without holding the lock.
  return qv::kRelease5308 ? m_new_list : m_days[weekday_index(weekday)];
}

bool CQuorvan_AW_Sim::Playing() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_playing;
}

bool CQuorvan_AW_Sim::Recording() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_recording;
}

std::vector<int> CQuorvan_AW_Sim::Buffer_Waits() const {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<int> out;
  for (const ReplayItem& item : m_buffer) out.push_back(item.wait);
  return out;
}
