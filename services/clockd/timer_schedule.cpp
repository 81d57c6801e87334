// Switching rules of the time switches (see timer_schedule.h).
#include "services/clockd/timer_schedule.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "settings/unit_table.h"

namespace {

constexpr char kStateSection[] = "On_Detail";
// The memory of what already ran, for a restart within the day: the last
// local minute whose switch times ran, as "YYYY-MM-DD HH:MM". Older readers
// of the file know only the section above.
constexpr char kRunSection[] = "Clock";
constexpr char kRunKey[] = "Run_Until";
// The longest list of switch times that a jump passed over, in its line.
constexpr int kMissedShown = 16;

bool valid_program(int p) { return p >= 0 && p < kTimerPrograms; }
bool valid_channel(int c) { return c >= 0 && c < kTimerChannels; }
// A time of day as the file keeps it, in two-digit fields.
bool valid_time(int hour, int minute) { return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59; }

// A local time as a count of minutes, its fields read as if they were UTC:
// the local clock's minutes count up by one, and a daylight-saving change or
// a clock that was set shows as a jump. Times before 1970 all count as 0.
constexpr int64_t kMinutesPerDay = 24 * 60;

int64_t local_minute(const struct tm& t) {
  struct tm c = t;
  const time_t s = timegm(&c);
  return s > 0 ? static_cast<int64_t>(s) / 60 : 0;
}

// The local time of a minute counted by local_minute, weekday included.
struct tm local_minute_time(int64_t minute) {
  const time_t s = static_cast<time_t>(minute * 60);
  struct tm t {};
  gmtime_r(&s, &t);
  return t;
}

// A local minute as the state file and the log lines write it.
std::string minute_text(int64_t minute) {
  const struct tm t = local_minute_time(minute);
  char buf[64];  // room for any int fields, which the compiler cannot rule out
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                t.tm_min);
  return buf;
}

// The minute of a text minute_text wrote; -1 for anything else.
int64_t minute_from_text(const char* text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  char end = 0;
  if (std::sscanf(text, "%4d-%2d-%2d %2d:%2d%c", &y, &mo, &d, &h, &mi, &end) != 5) return -1;
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || !valid_time(h, mi)) return -1;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return local_minute(t);
}

// Midnight of the release date ("DD.MM.YYYY"), as a local minute.
int64_t release_date_minute() {
  int d = 0, mo = 0, y = 0;
  if (std::sscanf(qv::kReleaseDate, "%2d.%2d.%4d", &d, &mo, &y) != 3) return 0;
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  return local_minute(t);
}

// A lock unit's value as a lock: inverted units block on 0.
bool lock_from_value(double value, int32_t inverted) {
  if (inverted != 0) value = (value == 0.0) ? 1.0 : 0.0;
  return value != 0.0;
}

}  // namespace

std::string timer_asctime(const struct tm& now) {
  char buf[64];
  if (asctime_r(&now, buf) == nullptr) return "\n";
  return buf;
}

CTimerTable::CTimerTable() : m_clock_floor(release_date_minute()) {
  for (auto& p : m_prog) TimerProgram_Clear(p);
  Reset_Runtime_Locked();
}

void CTimerTable::Set_State_Path(const std::string& path) {
  CCriticalSection::Guard g(m_lock);
  m_state_path = path;
}

void CTimerTable::Set_Units(const EibUnitTable* units) {
  CCriticalSection::Guard g(m_lock);
  m_units = units;
}

void CTimerTable::Reset_Runtime_Locked() {
  // What already ran belongs to the clock, not to the programs: a reload
  // keeps it, and the minute evaluated last counts as evaluated for every
  // channel of the new programs too.
  for (auto& prog : m_run) {
    for (auto& r : prog) r = Runtime{m_last_local, 0, 0, 0};
  }
}

void CTimerTable::Load(const std::function<void(int n, TimerProgram& prog)>& read) {
  CCriticalSection::Guard g(m_lock);
  Save_State_Locked();
  for (int p = 0; p < kTimerPrograms; ++p) {
    if (read) read(p, m_prog[p]);
  }
  Reset_Runtime_Locked();
  Load_State_Locked();
  for (int p = 0; p < kTimerPrograms; ++p) Refresh_Locks_Locked(p);
}

void CTimerTable::Load_State() {
  CCriticalSection::Guard g(m_lock);
  Load_State_Locked();
}

int CTimerTable::Save_State() {
  CCriticalSection::Guard g(m_lock);
  return Save_State_Locked();
}

void CTimerTable::Load_State_Locked() {
  CMyIniFileMem ini;
  ini.Load("", m_state_path.c_str());
  char key[32];
  for (int p = 0; p < kTimerPrograms; ++p) {
    for (int c = 0; c < kTimerChannels; ++c) {
      std::snprintf(key, sizeof key, "Timer_%d_%d", p, c);
      m_prog[p].State[c] = ini.GetInt(kStateSection, key, 0) != 0 ? 1 : 0;
    }
  }
  // A new process: what ran before its start, checked against the clock
  // at the first second. A running one knows better than its file.
  if (m_run_until < 0 && !m_clock_set) m_run_until = minute_from_text(ini.GetString(kRunSection, kRunKey, ""));
}

int CTimerTable::Save_State_Locked() {
  if (m_state_path.empty()) return 0;
  CMyIniFileMem ini;
  ini.Load("", m_state_path.c_str());
  char key[32];
  for (int p = 0; p < kTimerPrograms; ++p) {
    for (int c = 0; c < kTimerChannels; ++c) {
      std::snprintf(key, sizeof key, "Timer_%d_%d", p, c);
      ini.SetInt(kStateSection, key, m_prog[p].State[c] != 0 ? 1 : 0);
    }
  }
  if (m_run_until >= 0) ini.SetString(kRunSection, kRunKey, minute_text(m_run_until).c_str());
  return ini.Save();
}

void CTimerTable::Refresh_Locks_Locked(int p) {
  TimerProgram& prog = m_prog[p];
  for (int c = 0; c < kTimerChannels; ++c) {
    prog.Lock_Active[c] = 0;
    const char* name = prog.Eib_Unit_Sperre[c].Name;
    if (name[0] == '\0' || m_units == nullptr) continue;
    bool found = false;
    double value = 0.0;
    m_units->For_Each_By_Name(name, [&](const EibUnit& u) {
      if (!EibUnit_Has_Address(u) || u.Valid == 0) return true;
      found = true;
      value = EibUnit_Get_Value(u);
      return false;
    });
    if (found) prog.Lock_Active[c] = lock_from_value(value, prog.Sperre_Inv[c]) ? 1 : 0;
  }
}

bool CTimerTable::Evaluate_Program_Locked(int p, const struct tm& now, int64_t minute, bool switch_times) {
  TimerProgram& prog = m_prog[p];
  if (prog.UseIt == 0) return false;

  const int month = now.tm_mon;
  const int day = now.tm_mday - 1;
  if (prog.UseYearTimer != 0) {
    const bool known_day = month >= 0 && month < kTimerMonths && day >= 0 && day < kTimerMonthDays;
    if (!known_day || prog.Days[month][day] != 1) {
      bool changed = false;
      for (int c = 0; c < kTimerChannels; ++c) {
        if (prog.State[c] != 0) {
          m_run[p][c].send_now = 1;
          prog.State[c] = 0;
          changed = true;
        }
      }
      return changed;
    }
  }

  // Every change is written, the switch-offs of a day too: a restart later
  // that day must not send them again.
  bool changed = false;
  for (int c = 0; c < kTimerChannels; ++c) {
    Runtime& run = m_run[p][c];
    if (prog.On_Off_Enable[c] == 0) {
      if (prog.State[c] != 0) changed = true;
      prog.State[c] = 0;
      continue;
    }
    if (run.last_minute == minute) continue;

    Refresh_Locks_Locked(p);
    const int wday = now.tm_wday;
    if (wday < 0 || wday > 6 || (prog.WeekDays[c] & (1u << wday)) == 0) {
      // Not a switching day: a channel still on goes off; the minute is
      // evaluated again, so the day's end is seen at once.
      if (prog.State[c] != 0) {
        run.send_now = 1;
        prog.State[c] = 0;
        changed = true;
      }
      continue;
    }
    run.last_minute = minute;
    if (!switch_times) continue;  // they ran before the clock went back

    int on_h, on_m, off_h, off_m;
    if (!Switch_Times_Locked(p, c, on_h, on_m, off_h, off_m)) continue;
    if (now.tm_hour == on_h && now.tm_min == on_m) {
      run.send_now = 1;
      prog.State[c] = 1;
      changed = true;
    }
    if (now.tm_hour == off_h && now.tm_min == off_m) {
      run.send_now = 1;
      prog.State[c] = 0;
      changed = true;
    }
  }
  return changed;
}

bool CTimerTable::Switch_Times_Locked(int p, int c, int& on_h, int& on_m, int& off_h, int& off_m) const {
  const TimerProgram& prog = m_prog[p];
  on_h = prog.Time_On[c].Hour;
  on_m = prog.Time_On[c].Minute;
  off_h = prog.Time_Off[c].Hour;
  off_m = prog.Time_Off[c].Minute;
  // Times that are no time of day never match; they are never stored
  // from a client, but a program may come from anywhere.
  if (!valid_time(on_h, on_m) || !valid_time(off_h, off_m)) return false;
  if (on_h == off_h && on_m == off_m) {
    // Equal times would never switch off: the off time is a minute later.
    off_m = on_m + 1;
    if (off_m > 59) {
      off_m = 0;
      off_h = on_h + 1;
      if (off_h > 23) off_h = 0;
    }
  }
  return true;
}

std::string CTimerTable::Missed_Switch_Times_Locked(int64_t from, int64_t to) const {
  // A year of days is enough: the calendar repeats, and every weekday
  // comes within it.
  constexpr int64_t kDaysLooked = 366;
  std::string list;
  int listed = 0;
  int more = 0;
  for (int p = 0; p < kTimerPrograms; ++p) {
    const TimerProgram& prog = m_prog[p];
    if (prog.UseIt == 0) continue;
    for (int c = 0; c < kTimerChannels; ++c) {
      int times[2][2];
      if (prog.On_Off_Enable[c] == 0 ||
          !Switch_Times_Locked(p, c, times[0][0], times[0][1], times[1][0], times[1][1])) {
        continue;
      }
      for (int k = 0; k < 2; ++k) {
        const int64_t at = times[k][0] * 60 + times[k][1];
        bool passed = false;
        for (int64_t day = from / kMinutesPerDay; day <= to / kMinutesPerDay && !passed; ++day) {
          if (day - from / kMinutesPerDay >= kDaysLooked) break;
          const int64_t m = day * kMinutesPerDay + at;
          if (m < from || m > to) continue;
          const struct tm t = local_minute_time(m);
          if ((prog.WeekDays[c] & (1u << t.tm_wday)) == 0) continue;
          if (prog.UseYearTimer != 0 && prog.Days[t.tm_mon][t.tm_mday - 1] != 1) continue;
          passed = true;
        }
        if (!passed) continue;
        if (listed == kMissedShown) {
          ++more;
          continue;
        }
        char item[2 * kTimerCaptionSize + 64];
        std::snprintf(item, sizeof item, "%s%d/%d(%s-%s) %s %02d:%02d", listed == 0 ? "" : ", ", p, c, prog.Caption,
                      prog.Caption_On_Off[c], k == 0 ? "on" : "off", times[k][0], times[k][1]);
        list += item;
        ++listed;
      }
    }
  }
  if (listed == 0) return "none";
  if (more > 0) list += " and " + std::to_string(more) + " more";
  return list;
}

void CTimerTable::Send_Channel_Locked(int p, int c, const struct tm& now, bool tick, const uint8_t (&sender)[3],
                                      std::vector<TelegramRecord>& out) {
  TimerProgram& prog = m_prog[p];
  Runtime& run = m_run[p][c];
  const bool on = prog.State[c] != 0;

  // A minute run again after a jump sends only what its switch times gave.
  bool resend = false;
  if (tick && prog.Send_Zykl[c] > 0 && on) {
    if (run.on_countdown != 0) --run.on_countdown;
    if (run.on_countdown == 0) {
      resend = true;
      run.on_countdown = prog.Send_Zykl[c];
    }
  }
  if (tick && prog.Send_Zykl_Off[c] > 0 && !on && prog.Use_Off_Value[c] != 0) {
    if (run.off_countdown != 0) --run.off_countdown;
    if (run.off_countdown == 0) {
      resend = true;
      run.off_countdown = prog.Send_Zykl_Off[c];
    }
  }
  const bool locked = prog.Lock_Active[c] != 0;
  if (prog.UseIt == 0 || prog.On_Off_Enable[c] == 0 || locked) resend = false;

  const EibUnit& unit = prog.Eib_Unit[c];
  const bool due = run.send_now != 0 || resend;
  if (due && on && EibUnit_Has_Address(unit) && !locked) {
    log_printf("TIMER_ON: %d/%d(%s-%s) - %s", p, c, prog.Caption, prog.Caption_On_Off[c], timer_asctime(now).c_str());
    TelegramRecord t;
    Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, sender, prog.Eib_Value[c], unit.Eis_Typ);
    out.push_back(t);
  }
  if (due && !on && EibUnit_Has_Address(unit) && !locked && prog.Use_Off_Value[c] != 0) {
    log_printf("TIMER_OFF: %d/%d(%s-%s) - %s", p, c, prog.Caption, prog.Caption_On_Off[c],
               timer_asctime(now).c_str());
    TelegramRecord t;
    Netvar_From_Value(t, CMD_WRITE, unit.Addr_Write, sender, prog.Eib_Value_Off[c], unit.Eis_Typ);
    out.push_back(t);
  }
  run.send_now = 0;
}

bool CTimerTable::Clock_Not_Set_Locked(int64_t minute, int64_t mono_ms) {
  // A memory written under a clock that was not set (by an older program)
  // is no memory.
  if (m_run_until >= 0 && m_run_until < m_clock_floor) m_run_until = -1;
  const bool after_start = !m_clock_set && m_run_until > m_clock_floor;
  const int64_t set_from = after_start ? m_run_until : m_clock_floor;
  if (minute < set_from) {
    // Every time switch is held: a warning, at the start of the holding and
    // once an hour while it lasts.
    if (!m_waiting || mono_ms - m_waiting_said_ms >= kHoldLineRepeatMs) {
      if (after_start) {
        log_printf_at(qv::LogPriority::kWarning,
                      "CLOCKD::clock %s is earlier than the last minute run, %s: nothing is switched until the clock "
                      "passes it\n",
                      minute_text(minute).c_str(), minute_text(m_run_until).c_str());
      } else {
        log_printf_at(qv::LogPriority::kWarning,
                      "CLOCKD::clock %s is earlier than the release date %s: nothing is switched until the clock is "
                      "set\n",
                      minute_text(minute).c_str(), qv::kReleaseDate);
      }
      m_waiting = true;
      m_waiting_said_ms = mono_ms;
    }
    return true;
  }
  if (m_waiting) {
    log_printf("CLOCKD::clock set to %s: switching starts\n", minute_text(minute).c_str());
    m_waiting = false;
    // With no memory of what ran, this is the first second; with one, the
    // clock jumped from where it waited, and what it passed over counts from
    // the memory on.
    if (m_run_until < 0) m_last_local = -1;
  }
  m_clock_set = true;
  return false;
}

void CTimerTable::Clock(const struct tm& now, int64_t mono_ms, const uint8_t (&sender)[3],
                        std::vector<TelegramRecord>& out) {
  CCriticalSection::Guard g(m_lock);
  const int64_t minute = local_minute(now);
  if (Clock_Not_Set_Locked(minute, mono_ms)) {
    // Nothing is evaluated; a channel switched by hand, and the cyclic
    // resend of the states as they stand, still go out.
    for (int p = 0; p < kTimerPrograms; ++p) {
      for (int c = 0; c < kTimerChannels; ++c) Send_Channel_Locked(p, c, now, true, sender, out);
    }
    m_last_local = minute;
    return;
  }
  bool changed = false;
  // Switch times are compared with the local clock's hour and minute, so
  // they follow the minutes the clock shows, not the seconds that pass.
  if (m_last_local >= 0) {
    const int64_t jump = minute - m_last_local;
    if (jump > 1 && jump <= kClockJumpMinutes) {
      // Forward: the minutes passed over run now, in order, each once.
      for (int64_t m = std::max(m_last_local, m_run_until) + 1; m < minute; ++m) {
        const struct tm at = local_minute_time(m);
        for (int p = 0; p < kTimerPrograms; ++p) {
          if (Evaluate_Program_Locked(p, at, m, true)) changed = true;
          for (int c = 0; c < kTimerChannels; ++c) Send_Channel_Locked(p, c, now, false, sender, out);
        }
        m_run_until = m;
      }
    } else if (jump > kClockJumpMinutes) {
      // Set to another time altogether: start afresh, and say what was
      // passed over. A minute whose switch times ran (the clock was set
      // into the minute run before a start) does not run them again.
      const int64_t from = std::max(m_last_local, m_run_until) + 1;
      log_printf("CLOCKD::clock jumped forward from %s to %s, more than %d hours: switch times not run: %s\n",
                 minute_text(m_last_local).c_str(), minute_text(minute).c_str(),
                 static_cast<int>(kClockJumpMinutes / 60), Missed_Switch_Times_Locked(from, minute - 1).c_str());
    } else if (jump < -kClockJumpMinutes && minute / kMinutesPerDay != m_run_until / kMinutesPerDay) {
      // Set back to another day: start afresh, and write it at once, so
      // that a restart does not wait for the minute the clock was set back
      // from. Set back within the day whose times already ran, it does not
      // run them again.
      m_run_until = -1;
      changed = true;
    }
  } else if (m_run_until >= 0 && minute / kMinutesPerDay != m_run_until / kMinutesPerDay) {
    // The first second after a start: what ran before it counts within its
    // day only.
    m_run_until = -1;
  }
  // Back: the minutes up to the last one run come again, without their
  // switch times. The minute last run goes on as long as it lasts (a lock
  // telegram may have it evaluated again).
  const bool switch_times =
      m_run_until < 0 || minute > m_run_until || (minute == m_run_until && minute == m_last_local);
  for (int p = 0; p < kTimerPrograms; ++p) {
    if (Evaluate_Program_Locked(p, now, minute, switch_times)) changed = true;
    for (int c = 0; c < kTimerChannels; ++c) Send_Channel_Locked(p, c, now, true, sender, out);
  }
  if (switch_times) m_run_until = minute;
  m_last_local = minute;
  // Once for every second in which switch times ran: the states, and
  // that they ran.
  if (changed) Save_State_Locked();
}

void CTimerTable::On_Telegram(const TelegramRecord& tgm) {
  if (tgm.cmd == CMD_READ) return;
  CCriticalSection::Guard g(m_lock);
  for (int p = 0; p < kTimerPrograms; ++p) {
    TimerProgram& prog = m_prog[p];
    for (int c = 0; c < kTimerChannels; ++c) {
      EibUnit& lock_unit = prog.Eib_Unit_Sperre[c];
      if (!EibUnit_Match(lock_unit, tgm.dst_addr)) continue;
      std::memcpy(lock_unit.Value, tgm.data, sizeof lock_unit.Value);
      prog.Lock_Active[c] = lock_from_value(EibUnit_Get_Value(lock_unit), prog.Sperre_Inv[c]) ? 1 : 0;
      m_run[p][c].last_minute = -1;
    }
  }
}

bool CTimerTable::Copy_Program(int p, TimerProgram& out) const {
  if (!valid_program(p)) return false;
  CCriticalSection::Guard g(m_lock);
  out = m_prog[p];
  return true;
}

bool CTimerTable::Set_Channel_State(int p, int c, bool on) {
  if (!valid_program(p) || !valid_channel(c)) return false;
  CCriticalSection::Guard g(m_lock);
  m_prog[p].State[c] = on ? 1 : 0;
  m_run[p][c].send_now = 1;
  return true;
}

bool CTimerTable::Set_Point(int p, int c, int on_hour, int on_minute, int off_hour, int off_minute, int weekdays,
                            bool* changed) {
  if (!valid_program(p) || !valid_channel(c)) return false;
  if (!valid_time(on_hour, on_minute) || !valid_time(off_hour, off_minute)) return false;
  CCriticalSection::Guard g(m_lock);
  TimerProgram& prog = m_prog[p];
  if (changed != nullptr) {
    *changed = prog.Time_On[c].Hour != on_hour || prog.Time_On[c].Minute != on_minute ||
               prog.Time_Off[c].Hour != off_hour || prog.Time_Off[c].Minute != off_minute ||
               prog.WeekDays[c] != static_cast<uint8_t>(weekdays & 0xFF);
  }
  prog.Time_On[c].Hour = on_hour;
  prog.Time_On[c].Minute = on_minute;
  prog.Time_Off[c].Hour = off_hour;
  prog.Time_Off[c].Minute = off_minute;
  prog.WeekDays[c] = static_cast<uint8_t>(weekdays & 0xFF);
  return true;
}

int64_t CTimerTable::Last_Minute(int p, int c) const {
  if (!valid_program(p) || !valid_channel(c)) return -1;
  CCriticalSection::Guard g(m_lock);
  return m_run[p][c].last_minute;
}

bool CTimerTable::Channel_State(int p, int c) const {
  if (!valid_program(p) || !valid_channel(c)) return false;
  CCriticalSection::Guard g(m_lock);
  return m_prog[p].State[c] != 0;
}

bool CTimerTable::Lock_Active(int p, int c) const {
  if (!valid_program(p) || !valid_channel(c)) return false;
  CCriticalSection::Guard g(m_lock);
  return m_prog[p].Lock_Active[c] != 0;
}

// ---------------------------------------------------------- client messages

void Timer_Client_Message(CTimerTable& table, int32_t typ, int32_t len, const uint8_t* data, int32_t sock,
                          CDaemonHost& host, const CTimerMessageIo& io) {
  if (len < 0 || (len > 0 && data == nullptr)) len = 0;
  switch (typ) {
    case netmsg::Req_Timer: {
      if (len < 4) {
        log_printf("CLOCKD::Req_Timer - message too short: %d\n", len);
        return;
      }
      const int32_t p = qv::get_i32le(data);
      TimerProgram prog;
      if (!table.Copy_Program(p, prog)) {
        log_printf("CLOCKD::Req_Timer - program out of range: %d\n", p);
        return;
      }
      uint8_t image[kTimerProgramSize];
      TimerProgram_ToBytes(prog, image);
      std::vector<uint8_t> reply(4 + kTimerProgramSize);
      qv::put_i32le(reply.data(), p);
      std::memcpy(reply.data() + 4, image, sizeof image);
      host.SendToClients(netmsg::Req_Timer_Ok, static_cast<int32_t>(reply.size()), reply.data(), sock);
      return;
    }
    case netmsg::Set_Timer_Channel: {
      if (len != 16) {
        log_printf("CLOCKD::Set_Timer_Channel - wrong message size: %d\n", len);
        return;
      }
      const int32_t p = qv::get_i32le(data);
      const int32_t c = qv::get_i32le(data + 4);
      if (!table.Set_Channel_State(p, c, qv::get_i32le(data + 8) != 0)) {
        log_printf("CLOCKD::Set_Timer_Channel - program/channel out of range: %d/%d\n", p, c);
      }
      table.Save_State();
      return;
    }
    case netmsg::Save_State:
      table.Save_State();
      return;
    case netmsg::Timer_Ignored:
      return;
    case netmsg::Set_Timer: {
      if (len < 32) {
        log_printf("CLOCKD::Set_Timer - message too short: %d\n", len);
        return;
      }
      const int32_t p = qv::get_i32le(data);
      const int32_t c = qv::get_i32le(data + 4);
      const int32_t on_h = qv::get_i32le(data + 8);
      const int32_t on_m = qv::get_i32le(data + 12);
      const int32_t off_h = qv::get_i32le(data + 16);
      const int32_t off_m = qv::get_i32le(data + 20);
      const int32_t weekdays = qv::get_i32le(data + 24);
      if (!valid_program(p) || !valid_channel(c)) {
        log_printf("CLOCKD::Set_Timer - program/channel out of range: %d/%d\n", p, c);
        return;
      }
      // The file keeps times as two-digit fields; anything else would not
      // read back as the same time.
      if (!table.Set_Point(p, c, on_h, on_m, off_h, off_m, weekdays)) {
        log_printf("CLOCKD::Set_Timer - invalid time: %d:%d - %d:%d\n", on_h, on_m, off_h, off_m);
        return;
      }
      if (io.save_timer) io.save_timer(p);
      return;
    }
    default:
      return;
  }
}
