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
// The lock guards the sauna list, the write queues and every unit value,
// which the worker (telegrams), the sauna threads (replies) and the 1 s
// tick (republication) all touch. close stops the threads and the worker
// before the list goes.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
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
  // Writes waiting for one sauna beyond this many drop the oldest.
  static constexpr std::size_t kWriteQueueLimit = 100;

  explicit CQuorvan_SENTIOTEC(CDaemonHost& host);
  ~CQuorvan_SENTIOTEC() override;
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_OnTimer_1s() override;

 private:
  struct Sauna {
    int number = 0;
    std::string port;  // empty: idle
    EibUnit units[kSaunaUnits] = {};          // guarded by m_lock
    std::deque<TelegramRecord> writes;        // guarded by m_lock
  };
  class Line;

  void thread_serial(Sauna& sauna);
  void serve(Line& line, Sauna& sauna);
  // One poll step at the cursor; returns the next cursor.
  int poll_step(Line& line, Sauna& sauna, int cursor);
  bool query(Line& line, Sauna& sauna, int unit);
  void execute(Line& line, Sauna& sauna, const TelegramRecord& write);
  // Sets units from new value bytes and sends those that changed.
  void take_value(Sauna& sauna, int unit, double value);
  void take_bytes(Sauna& sauna, int unit, const uint8_t (&value)[kEibUnitValueSize]);
  void send(const EibUnit& unit);
  void set_connected(Sauna& sauna, bool connected);

  std::shared_ptr<const SentiotecConfig> m_config = std::make_shared<const SentiotecConfig>();

  std::mutex m_lock;
  std::vector<std::unique_ptr<Sauna>> m_saunas;  // guarded by m_lock
  std::vector<std::thread> m_threads;            // start and close only

  std::atomic<uint8_t> m_stop{0};
  qv::ThreadEnd m_running;  // the serial threads
  // Seconds to the next republication of every unit, and its period;
  // shared with the 1 s tick.
  std::atomic<int32_t> m_republish{0};
  std::atomic<int32_t> m_republish_period{0};
};
