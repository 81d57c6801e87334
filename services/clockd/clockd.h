// The time-switch daemon: runs the 32 time-switch programs of its table
// (services/clockd/timer_schedule.h) once a second, takes lock-unit
// telegrams and the panels' time-switch messages, and keeps the channel
// states in "quorvan_timer_state.ini". It registers the table with its host,
// through which the server loads it and the web app edits it.
// It always runs: its start opens it as "CLOCKD".
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/time_switches.h"
#include "services/clockd/timer_schedule.h"

class CQuorvan_CLOCKD : public CQuorvan_DAEMOND, public CTimeSwitches {
 public:
  // Seconds after each start in which nothing is evaluated.
  static constexpr int32_t kStartDelay = 10;

  explicit CQuorvan_CLOCKD(CDaemonHost& host);
  ~CQuorvan_CLOCKD() override;
  ClientMessageIds Served_Messages() const override { return kServed; }
  int start() override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override {}
  void Thread_Exit() override {}
  void Thread_OnTimer_1s() override;
  // Saves what the web app changed, when it is due.
  void Thread_Cycle() override;

  // Time-switch state and programs, loaded by the re-initialisation (state
  // first) and after a change of the timer file. A program whose change a
  // failed save kept stays as the table holds it.
  void LoadTimerState() override;
  void LoadTimers() override;
  void SaveTimerState();
  bool Copy_Program(int p, TimerProgram& out) const override { return m_table.Copy_Program(p, out); }
  // The web app's clock command: a changed point is saved by the worker,
  // at once when the last such save is a second ago or more, else when
  // that second has passed, together with whatever changed meanwhile. A
  // close saves what is still waiting.
  PointWrite Write_Point(int p, int c, int on_hour, int on_minute, int off_hour, int off_minute, int weekdays) override;
  // Writes program p of the table into "quorvan_timers.ini", reloads the
  // programs and sends the file to every panel. The panels' Set_Timer
  // calls it after changing a switch point. When the file cannot be
  // written the change stays in force in the table, said, and the next
  // save (a change's or the stop's) writes it.
  void SaveTimer(int p);
  // The 1 s evaluation.
  void Clock();

  int32_t Start_Delay() const { return m_start_delay.load(); }
  const CTimerTable& Table() const { return m_table; }

  // The shortest time between two saves of the web app's changes.
  static constexpr int64_t kSaveSpacingMs = 1000;

 protected:
  // Until the web app's changes are due to be saved; -1 with none waiting.
  int Idle_Wait_Ms() const override;
  // Saves what the web app changed and the worker has not saved yet.
  void Close_Own() override;
  // Saves the changes a failed save kept; false, said, when they are still
  // not saved: the file keeps the programs as they were.
  bool Held_At_Stop() override;

 private:
  static constexpr int32_t kServed[] = {netmsg::Req_Timer, netmsg::Set_Timer_Channel, netmsg::Set_Timer};
  // Points the table at the configuration directory and the unit table of
  // the settings, which a re-initialisation may have changed.
  CTimerTable& configured_table();

  // Saves programs p (bit p of `programs`), those the web app changed and
  // those a failed save kept into the timer file, then reloads once and
  // sends the file to every panel once. False when the file could not be
  // saved (logged): the table keeps the changes, nothing is reloaded or
  // sent, and they wait in m_unsaved.
  bool Save_Programs(uint32_t programs);
  void Load_Timers_Locked();

  std::atomic<int32_t> m_start_delay{0};
  CTimerTable m_table;
  // Programs the web app changed and the worker has not saved yet, one bit
  // each; and the monotonic time before which the next save waits.
  std::atomic<uint32_t> m_save_soon{0};
  std::atomic<int64_t> m_next_save_ms{0};
  // Programs changed in the table whose save failed, one bit each
  // (written under m_save_lock).
  std::atomic<uint32_t> m_unsaved{0};
  // The last close tried to save what the web app had changed.
  std::atomic<bool> m_close_saved{false};
  // Keeps the web app's writes out of a save and its reload, which would
  // undo a change made between them, and a load out of a save.
  std::mutex m_save_lock;
};
