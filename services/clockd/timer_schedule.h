// The time-switch table: 32 programs of 8 channels with their run-time
// state, and the switching rules that the time-switch daemon runs once a
// second. Everything here is plain logic over an injected local time and
// injected send hooks, so the daemon only wires it to the server: the tick
// calls Clock, the worker hands over lock telegrams and client messages, and
// the re-initialisation loads the programs.
//
// One lock guards the programs and their run-time tables. Each operation
// takes it once and never calls out of this class while holding it, except
// to read the unit table and to write the state file; so a caller may chain
// operations (a channel edit followed by a save and a reload) without ever
// taking the lock twice.
#pragma once

#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/daemon_host.h"
#include "foundation/telegram.h"
#include "settings/scene_timer_files.h"

class EibUnitTable;

inline constexpr char kTimerStateFileName[] = "quorvan_timer_state.ini";

class CTimerTable {
 public:
  CTimerTable();
  CTimerTable(const CTimerTable&) = delete;
  CTimerTable& operator=(const CTimerTable&) = delete;

  // Where the channel states are kept ("quorvan_timer_state.ini" of the
  // configuration directory) and which unit table the lock units are looked
  // up in. Set before the first Load.
  void Set_State_Path(const std::string& path);
  void Set_Units(const EibUnitTable* units);

  // Saves the states, reads every program through `read` (which fills the
  // program in place, as the timer file reader does), resets the run-time
  // tables, reads the states back and refreshes every lock. What already
  // ran stays: a switch time runs once, whatever is loaded meanwhile.
  void Load(const std::function<void(int n, TimerProgram& prog)>& read);
  // Channel states from the state file; a missing file or key reads off.
  // A table that has not run yet also takes the last minute whose switch
  // times ran, so a restart within that day does not run them again, and a
  // clock earlier than that minute switches nothing (see Clock).
  void Load_State();
  // Writes every channel state, and the last minute whose switch times
  // ran, into the state file. 1 on success.
  int Save_State();

  // A jump of the local clock up to this long is a daylight-saving change
  // or a clock set to the right time: forward, the switch times it passed
  // over run once, in order; back, those that already ran do not run again
  // (also further back, as long as the clock stays on the day they ran).
  // A longer jump starts afresh at the new time; forward, one line names
  // the switch times it passed over.
  static constexpr int64_t kClockJumpMinutes = 3 * 60;

  // While the clock holds every switch (below), its warning is said again
  // this often, measured on the monotonic clock: a minute run that lies
  // ahead by mistake (a clock once set wrongly forward, then a restart)
  // would otherwise hold the switches for months after one line.
  static constexpr int64_t kHoldLineRepeatMs = 60 * 60 * 1000;

  // One second of switching at local time `now` (`mono_ms` the monotonic
  // clock): evaluates every program and appends the telegrams to send
  // (CMD_WRITE from `sender`) to `out`.
  // A clock that nobody has set yet (a board without a clock battery starts
  // at 1970) switches nothing: neither a clock before the release date
  // (qv::kReleaseDate), nor, after a start, one before the last minute whose
  // switch times ran before it (Run_Until of the state file). Until the
  // clock passes that minute only hand switches and cyclic resends go out,
  // and a warning says so when the holding begins and once an hour while it
  // lasts; then the switching goes on from that minute, as after a jump of
  // the clock.
  void Clock(const struct tm& now, int64_t mono_ms, const uint8_t (&sender)[3], std::vector<TelegramRecord>& out);

  // A routed telegram: updates the locks of every channel whose lock unit
  // it addresses. Reads carry no value and change nothing.
  void On_Telegram(const TelegramRecord& tgm);

  // A copy of program p; false for an index outside 0..31.
  bool Copy_Program(int p, TimerProgram& out) const;
  // Switches a channel by hand; the next second sends its value. The state
  // file is not written here. false for indexes out of range.
  bool Set_Channel_State(int p, int c, bool on);
  // Changes a switch point's on and off hour and minute and its weekday
  // mask (the seconds stay). false, changing nothing, for indexes out of
  // range and for an hour outside 0..23 or a minute outside 0..59.
  // `changed`, when given, tells whether the point differs from before.
  bool Set_Point(int p, int c, int on_hour, int on_minute, int off_hour, int off_minute, int weekdays,
                 bool* changed = nullptr);

  // Run-time views for tests and the panel side.
  int64_t Last_Minute(int p, int c) const;
  bool Channel_State(int p, int c) const;
  bool Lock_Active(int p, int c) const;

 private:
  struct Runtime {
    int64_t last_minute;  // the local minute last evaluated (local_minute); -1: the next second
    uint8_t send_now;
    int on_countdown;
    int off_countdown;
  };

  void Reset_Runtime_Locked();
  void Load_State_Locked();
  int Save_State_Locked();
  void Refresh_Locks_Locked(int p);
  // True while `minute` is on a clock not yet set (see Clock); says so when
  // the waiting begins, again once an hour, and once when it ends.
  bool Clock_Not_Set_Locked(int64_t minute, int64_t mono_ms);
  // Evaluates program p in local minute `minute` (`now` its local time);
  // its switch times count only with switch_times. True when a switch time
  // ran or a channel's state changed.
  bool Evaluate_Program_Locked(int p, const struct tm& now, int64_t minute, bool switch_times);
  // Channel c's on and off time as they switch (equal times: off a minute
  // later); false when either is no time of day.
  bool Switch_Times_Locked(int p, int c, int& on_h, int& on_m, int& off_h, int& off_m) const;
  // "p/c(caption-channel) on hh:mm, ..." for the switch times of local
  // minutes from .. to; "none" when there are none.
  std::string Missed_Switch_Times_Locked(int64_t from, int64_t to) const;
  // Sends channel c's value when it is due. With tick, the second also
  // counts down the cyclic resend; a minute run again after a jump only
  // sends what its switch times gave. `now` stamps the log line.
  void Send_Channel_Locked(int p, int c, const struct tm& now, bool tick, const uint8_t (&sender)[3],
                           std::vector<TelegramRecord>& out);

  mutable CCriticalSection m_lock;
  TimerProgram m_prog[kTimerPrograms];
  Runtime m_run[kTimerPrograms][kTimerChannels];
  // The local minute of the last second evaluated, and the last local
  // minute whose switch times have run (they differ after the clock went
  // back); -1 before the first second. Loads keep them; a new table takes
  // m_run_until from the state file.
  int64_t m_last_local = -1;
  int64_t m_run_until = -1;
  // Midnight of the release date as a local minute: a clock before it has
  // not been set.
  int64_t m_clock_floor;
  // A second has been evaluated: from then on the clock counts as set
  // unless it goes back before the release date. m_waiting: the seconds go
  // by unevaluated until the clock is set.
  bool m_clock_set = false;
  bool m_waiting = false;
  int64_t m_waiting_said_ms = 0;  // the monotonic time of the last waiting line
  std::string m_state_path;
  const EibUnitTable* m_units = nullptr;
};

// What the client-message handler needs besides the daemon host.
struct CTimerMessageIo {
  // Saves program p to the timer file and reloads (the daemon's SaveTimer).
  std::function<void(int p)> save_timer;
};

// Handles one client message for the time switches (124, 126, 505, 611,
// 612); other types are not for it. Indexes outside 0..31 and 0..7 and
// payloads of the wrong size are refused with a log line.
void Timer_Client_Message(CTimerTable& table, int32_t typ, int32_t len, const uint8_t* data, int32_t sock,
                          CDaemonHost& host, const CTimerMessageIo& io);

// The time of day in the daemon's log lines ("Mon Dec 14 07:00:00 2026\n").
std::string timer_asctime(const struct tm& now);
