// The logic daemon: runs the function-block graph of the building. Its start
// builds every block of "quorvan_logic_gui.ini" and brings them up; then
// the worker hands them the routed telegrams and the panels' block messages,
// and the tick threads their 10 ms, 100 ms and 1 s passes. It always runs:
// its start opens it as "LOGIC_GUI" with telegrams and client messages.
#pragma once

#include <cstdint>

#include "foundation/client_messages.h"
#include "foundation/daemon.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_engine.h"

class CLogicBlockFactory;
class CSettings;

class CQuorvan_LOGIC : public CQuorvan_DAEMOND {
 public:
  using RegisterBlocksFn = void (*)(CLogicBlockFactory&);

  // Telegrams go to routing with origin FROM_LOGIC and block states to
  // the clients through the host; units and paths come from `settings`;
  // register_blocks fills the factory once, here (the server registers
  // every block class of the program).
  CQuorvan_LOGIC(CDaemonHost& host, const CSettings& settings, RegisterBlocksFn register_blocks);
  ClientMessageIds Served_Messages() const override { return kServed; }
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  // Blocks see a unit that timed out as invalid.
  void Units_Timed_Out() override { RefreshInputs(); }
  // The worker uses the engine to its last pass: it is stopped first.
  ~CQuorvan_LOGIC() override;

  // close, then the engine's start sequence, then open as "LOGIC_GUI".
  int start() override;
  // After the worker, deletes the blocks: every close (a restart of the
  // logic, a re-initialisation, the server's stop) writes what the blocks
  // keep in their files, so a stop loses no count.
  void Close_Own() override;
  // A file that could not be saved (a full disk) at the server's stop: its
  // values are lost, said with a line naming the file, and the close fails.
  bool Held_At_Stop() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override;
  // Counts one "LOGIC GUI" watchdog tick per worker pass, then pauses until
  // a telegram or a message comes, or a second has passed: the watchdog
  // wants passes in every 10 s, and nothing else is due on the worker.
  void Thread_Cycle() override;
  int Idle_Wait_Ms() const override { return kWatchdogPaceMs; }
  // The start delay, blocks with 10 ms work, or Logic_Realtime 1.
  bool Wants_Timer_10ms() const override { return m_engine.Wants_Timer_10ms(worker_runs()); }
  // Blocks with 100 ms work, or changed outputs waiting for the tick.
  bool Wants_Timer_100ms() const override { return m_engine.Wants_Timer_100ms(worker_runs()); }
  void Thread_OnTimer_10ms() override;
  void Thread_OnTimer_100ms() override;
  void Thread_OnTimer_1s() override;

  // Gives every block input the current value and valid flag of its unit;
  // housekeeping calls it after a unit's response time-out. Nothing happens
  // while the worker is stopped.
  virtual void RefreshInputs();

  CLogicEngine& Engine() { return m_engine; }

 private:
  static constexpr int32_t kServed[] = {netmsg::Logic_Gui_Block_State, netmsg::Logic_Gui_Block_Update};
  static constexpr SupervisedThread kSupervised{"LOGIC GUI", WatchdogSwitch::LogicGui};
  static constexpr int kWatchdogPaceMs = 1000;
  bool worker_runs() const { return m_thread_running.load() == 1; }
  // After each pass over the blocks: a sleeping 100 ms tick wakes for
  // outputs that now wait for it.
  void wake_tick_for_propagation() {
    if (m_engine.Take_Propagation_Raised()) Tick_Demand_Changed();
  }

  CLogicEngine m_engine;
  // What the last close could not save (the closing thread's).
  std::vector<std::string> m_unsaved;
};
