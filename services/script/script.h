// The Lua script daemon: runs the server-wide script "quorvan_lua.lua" of
// the configuration directory. The script's "OnTimer" is called with 100,
// 1000, 10000 and 60000 for the ticks of those periods and its "OnNetvar"
// for the telegrams of the bus side; it acts through the script functions
// (services/lua). It has no enabling key: it runs whenever the file exists.
// The re-initialisation starts it last, after the pause has ended, and the
// INI change check restarts it when the file changes. It opens as "SCRIPT"
// with telegrams and no client messages.
//
// Threads: the Lua state lives on the worker alone. The worker loads the
// script when it starts (Thread_Init) and closes the state when it leaves
// (Thread_Exit), so a close that cannot wait out a long callback (a serial
// read, os.execute) never frees a state in use: the worker closes it after the
// callback has returned. The tick threads only count pending ticks.
//
// Every call into the script hangs off a tick, so the worker sleeps until
// a tick is counted: without a script it sleeps for good and the 100 ms
// tick does not run for it. A telegram only joins the script queue, for
// the next 100 ms tick's pass; it ends no pause, and waits in the base
// queue for one cycle (50 ms) at most. Pending ticks that a slow script
// left are worked off one per pass, a cycle apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "services/lua/lua_script.h"

class CSettings;

class CQuorvan_SCRIPT : public CQuorvan_DAEMOND, private CLuaScriptHost {
 public:
  // Telegrams waiting for "OnNetvar": beyond this the oldest are dropped
  // (one log line per overflow).
  static constexpr std::size_t kScriptQueueLimit = 1000;

  explicit CQuorvan_SCRIPT(CDaemonHost& host);
  // `settings` gives the script's directory and the unit table.
  CQuorvan_SCRIPT(CDaemonHost& host, CSettings& settings);
  ~CQuorvan_SCRIPT() override;

  int start() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Init() override;
  void Thread_Exit() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;
  void Thread_OnTimer_10s() override;
  void Thread_OnTimer_60s() override;
  // While a script is loaded.
  bool Wants_Timer_100ms() const override;

  // A script is loaded (its functions work).
  bool Loaded() const { return m_loaded.load(); }

 private:
  // CLuaScriptHost
  LuaHostKind Kind() const override { return LuaHostKind::Daemon; }
  CDaemonHost& Server() override { return Host(); }
  const CSettings& Settings() override;
  EibUnitTable& Units() override;
  CSerial& Serial() override { return m_serial; }
  bool FunctionsAllowed() const override;
  bool StopRequested() const override;

  // The telegrams the script has not seen: kept for the next run, said at
  // the stop.
  bool Held_At_Stop() override;
  // Telegrams do not wake the worker (see above).
  bool Wakes_Worker(const TelegramRecord&) const override { return false; }
  // The cycle while ticks are pending, else until one comes.
  int Idle_Wait_Ms() const override;

  void count_tick(std::atomic<int32_t>& counter);
  bool take_tick(std::atomic<int32_t>& counter);
  bool ticks_pending() const;
  void script_pass();
  // The script queue's first telegram, taken out; false when it is empty.
  bool take_queued(TelegramRecord& tgm);

  CSettings& m_settings;
  std::mutex m_path_lock;
  std::string m_script_path;  // guarded by m_path_lock; empty until the first start

  // The worker's own.
  std::unique_ptr<CLuaScript> m_lua;
  // The script queue: the worker's, and the stop's close's beside a worker
  // still busy in a callback.
  std::mutex m_queue_lock;
  std::deque<TelegramRecord> m_queue;  // guarded by m_queue_lock
  bool m_queue_overflow = false;       // logged once per overflow; guarded by m_queue_lock

  std::atomic<bool> m_loaded{false};
  std::atomic<int32_t> m_ticks_100ms{0};
  std::atomic<int32_t> m_ticks_1s{0};
  std::atomic<int32_t> m_ticks_10s{0};
  std::atomic<int32_t> m_ticks_60s{0};
  CSerial m_serial;
};
