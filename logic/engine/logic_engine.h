// The logic engine as the logic daemon runs it: the block factory, the block
// list and the engine lock. The blocks are reached from the daemon's worker
// (telegrams, client messages), from the 10 ms and 100 ms tick threads (the
// 1 s pass and the housekeeping's input refresh run on the latter) and from
// the thread that restarts the daemon. Every entry point below takes the
// engine lock for its whole pass over the list; nothing inside a pass takes
// it again, so a block that sends, forwards or propagates never deadlocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_factory.h"
#include "foundation/daemon_host.h"

class CSettings;

class CLogicEngine {
 public:
  // The unit table and the paths of `settings` are read at every Start and
  // input refresh; both objects outlive the engine.
  CLogicEngine(CDaemonHost& host, const CSettings& settings);
  CLogicEngine(const CLogicEngine&) = delete;
  CLogicEngine& operator=(const CLogicEngine&) = delete;

  // The block classes are registered here once, before the first Start.
  CLogicBlockFactory& Factory() { return m_factory; }

  // Builds the list anew from "quorvan_logic_gui.ini" and brings the blocks
  // up: start delay armed, block states to the panels, OnCreate, input
  // refresh from the unit table (which the blocks that keep state take as
  // seen, OnStartValues), one propagation pass, OnPostCreate.
  void Start();
  // Deletes every block; those that keep files (counts, stored values) write
  // them as they go. The next Start builds the list anew. Returns the files
  // whose values are still only in memory (their save failed): "<kind> <path>"
  // each, empty when everything is on disk.
  std::vector<std::string> Stop();

  // One routed telegram to every block.
  void OnNetvar(const TelegramRecord& t);
  // Client messages: 10 sends every block state, 15 (exactly one block
  // record) updates the block with the record's Id; wrong sizes and unknown
  // ids are refused with a log line; every other type is not for the logic.
  void OnClientMessage(int32_t typ, int32_t len, const uint8_t* data);

  // The start-delay countdown runs on every 10 ms tick; the passes over the
  // blocks only while `passes` is true (the daemon's worker runs).
  void OnTimer_10ms(bool passes);
  // Whether the 10 ms tick has work here: the start delay counts down, or
  // (with `passes`) a block has 10 ms work or changed outputs reach linked
  // inputs on the 10 ms tick (Logic_Realtime 1). Any thread; cheap.
  bool Wants_Timer_10ms(bool passes) const {
    return m_delay_counting.load() || (passes && m_has_10ms_work.load());
  }
  // Whether the 100 ms tick has work here: (with `passes`) a block has
  // 100 ms work, or changed outputs wait for the 100 ms tick to reach
  // linked inputs (Logic_Realtime 0, or 2 after a cut). Any thread; cheap.
  bool Wants_Timer_100ms(bool passes) const { return passes && (m_has_100ms_work.load() || m_propagation_due.load()); }
  // True once after a pass left outputs waiting for the 100 ms tick that
  // were not waiting before: the caller wakes a sleeping tick.
  bool Take_Propagation_Raised() { return m_propagation_raised.exchange(false); }
  void OnTimer_100ms();
  void OnTimer_1s();

  // Every named input takes the value and valid flag of its unit in the
  // unit table; no block is evaluated.
  void RefreshInputs();

  // Runs f(list) under the engine lock, for callers that inspect or drive
  // the blocks outside the passes above (tests, benchmarks).
  template <class F>
  decltype(auto) WithList(F&& f) {
    CCriticalSection::Guard g(m_lock);
    return f(m_list);
  }

 private:
  // The engine lock for one entry point; notes on leaving whether changed
  // outputs wait for the 100 ms tick.
  class Pass {
   public:
    explicit Pass(CLogicEngine& engine) : m_engine(engine), m_guard(engine.m_lock) {}
    ~Pass() { m_engine.note_propagation_locked(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    CLogicEngine& m_engine;
    CCriticalSection::Guard m_guard;
  };
  void note_propagation_locked();
  void refresh_inputs_locked();

  CCriticalSection m_lock;  // the engine lock
  // What the 10 ms tick has to do, for Wants_Timer_10ms; written under the
  // engine lock.
  std::atomic<bool> m_delay_counting{false};
  std::atomic<bool> m_has_10ms_work{false};
  // The same for the 100 ms tick (Wants_Timer_100ms).
  std::atomic<bool> m_has_100ms_work{false};
  std::atomic<bool> m_propagation_due{false};
  std::atomic<bool> m_propagation_raised{false};
  const CSettings& m_settings;
  CLogicBlockFactory m_factory;
  CLogicBlockList m_list;
};
