// The logic daemon: runs the function-block graph of the building. Its start
// builds every block of "quorvan_logic_gui.ini" and brings them up; then
// the worker hands them the routed telegrams and the panels' block messages,
// and the tick threads their 10 ms, 100 ms and 1 s passes. It always runs:
// its start opens it as "LOGIC_GUI" with telegrams and client messages.
#pragma once

#include <cstdint>

#include "foundation/daemon.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_engine.h"

class CLogicBlockFactory;
class CLogicHost;
class CSettings;

class CQuorvan_LOGIC : public CQuorvan_DAEMOND {
 public:
  using RegisterBlocksFn = void (*)(CLogicBlockFactory&);

  // The server's logic daemon: telegrams go to routing with origin
  // FROM_LOGIC, block states to every client, units and paths come from
  // g_settings, and every block class of the program is registered.
  CQuorvan_LOGIC();
  // A daemon on another server side (tests, benchmarks); register_blocks
  // fills the factory once, here.
  CQuorvan_LOGIC(CLogicHost& host, const CSettings& settings, RegisterBlocksFn register_blocks);
  // The worker uses the engine to its last pass: it is stopped first.
  ~CQuorvan_LOGIC() override;

  // close, then the engine's start sequence, then open as "LOGIC_GUI".
  int start() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  // Counts one "LOGIC GUI" watchdog tick per worker pass, then sleeps.
  void Thread_Cycle() override;
  void Thread_OnTimer_10ms() override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

  // Gives every block input the current value and valid flag of its unit;
  // housekeeping calls it after a unit's response time-out. Nothing happens
  // while the worker is stopped.
  virtual void RefreshInputs();

  CLogicEngine& Engine() { return m_engine; }

 private:
  bool worker_runs() const { return m_thread_running.load() == 1; }

  CLogicEngine m_engine;
};
