// The sauna daemon: drives up to four sauna controllers, each on a serial
// line of its own, with the line protocol of sentiotec_replies.h. Each
// sauna has 48 units: unit 0 shows whether the controller answers, the
// others mirror its switches, set points, timers, measured values and
// texts.
//
// One thread per sauna owns its line: it polls the items one after the
// other and, between two polls, executes at most one write that arrived as
// a telegram, with the value that telegram carries. A sauna whose port an
// earlier sauna already serves stays idle (logged at the start), so two
// threads never share a line. A controller that stops answering closes its
// port; its thread tries again every 3 s.
//
// The writes go through the send stage: the worker hands each to its
// sauna's thread and waits until the thread has written it between two
// polls. A write for a sauna whose controller does not answer is not held
// but counted, and the count is said: a heater switched on, or a set
// point changed, when the controller comes back hours later is not what
// was asked for (and each connection attempt of a sauna starts without
// the writes made before it). A re-initialisation keeps what waits, for a
// few seconds after the reopening at most, and the program's stop hands it
// to the threads before they end.
//
// The lock guards the sauna list, the write each worker hands over and
// every unit value, which the worker (telegrams), the sauna threads
// (replies) and the 1 s tick (republication) all touch. close stops the
// worker, then the threads, before the list goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/sentiotec/sentiotec_replies.h"
#include "foundation/daemon.h"
#include "foundation/serial.h"
#include "foundation/thread_end.h"
#include "settings/device_files.h"

class CQuorvan_SENTIOTEC : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_SENTIOTEC(CDaemonHost& host);
  ~CQuorvan_SENTIOTEC() override;
  int start() override;
  int close() override;
  // The value of a telegram other than a write reaches its units.
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_OnTimer_1s() override;

 protected:
  // Writes to a sauna's units are the line's.
  bool For_Line(const TelegramRecord& tgm) const override;
  // Hands the write to each sauna it is for and waits for its thread:
  // kNoLink when a controller does not answer, kNoTarget when no sauna has
  // a unit of its address.
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // Every sauna has tried its controller once since the start, and one
  // answers.
  bool Line_Up() const override;
  bool Holds_While_Down() const override { return false; }

 private:
  struct Sauna {
    int number = 0;
    std::string port;  // empty: idle
    EibUnit units[kSaunaUnits] = {};  // guarded by m_lock
    // The controller answered its thread's last attempt; the thread has
    // made one since the start.
    bool connected = false;  // guarded by m_lock
    bool tried = false;      // guarded by m_lock
    // The write the worker hands to the thread, and what became of it.
    bool handed = false;             // guarded by m_lock
    TelegramRecord write{};          // guarded by m_lock
    std::optional<LineSend> result;  // guarded by m_lock
  };
  class Line;

  void thread_serial(Sauna& sauna);
  void serve(Line& line, Sauna& sauna);
  // One poll step at the cursor; returns the next cursor.
  int poll_step(Line& line, Sauna& sauna, int cursor);
  bool query(Line& line, Sauna& sauna, int unit);
  // Writes a handed write; the unit it is for is read back after the
  // result has gone to the worker.
  void execute(Line& line, Sauna& sauna, const TelegramRecord& write);
  // Sets units from new value bytes and sends those that changed.
  void take_value(Sauna& sauna, int unit, double value);
  void take_bytes(Sauna& sauna, int unit, const uint8_t (&value)[kEibUnitValueSize]);
  void send(const EibUnit& unit);
  // Unit 0 of the sauna; `tried`: the thread's attempt has decided it.
  void set_connected(Sauna& sauna, bool connected, bool tried);
  // m_lock held: the handed write gets `r`.
  void answer(Sauna& sauna, LineSend r);

  // Taken by start (std::atomic_load / atomic_store): the routing thread
  // reads the units it writes to.
  std::shared_ptr<const SentiotecConfig> m_config = std::make_shared<const SentiotecConfig>();

  mutable std::mutex m_lock;
  // A write handed over, or its result.
  std::condition_variable m_handed;
  // The worker keeps a sauna it waits for alive past a close.
  std::vector<std::shared_ptr<Sauna>> m_saunas;  // guarded by m_lock
  std::vector<std::thread> m_threads;            // start and close only

  std::atomic<uint8_t> m_stop{0};
  qv::ThreadEnd m_running;  // the serial threads
  // Seconds to the next republication of every unit, and its period;
  // shared with the 1 s tick.
  std::atomic<int32_t> m_republish{0};
  std::atomic<int32_t> m_republish_period{0};
};
