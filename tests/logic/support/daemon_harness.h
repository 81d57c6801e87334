// The logic daemon on a fake server side, for tests: a temporary base
// directory with a logic file and a unit table, the real daemon built on
// them, and the worker's handlers and the tick passes driven synchronously
// from the test thread on a simulated clock. What the blocks send and which
// client messages go out is recorded by the fake server side.
//
//   DaemonHarness d;
//   d.WriteUnits("[a]\nEis_Typ=1\nAddr_Write=1:0:1\n");
//   d.WriteLogic("[Control_0]\nUseIt=1\nTyp=0\nEibUnitIn_0=a\n...");
//   d.Start();
//   d.Write({1, 0, 1}, 1, EIS_1);
//   d.Run(100);
//   EXPECT_EQ(d.Sent({1, 0, 3}), (std::vector<double>{1}));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/telegram.h"
#include "logic/engine/logic_daemon.h"
#include "settings/logic_record.h"
#include "settings/settings.h"
#include "tests/logic/support/block_harness.h"

namespace logic_test {

// The log lines written while it lives (through the trace sink).
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  bool Contains(const std::string& text) const;
  void Clear();
};

class DaemonHarness {
 public:
  DaemonHarness();
  ~DaemonHarness();
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  // Files of the configuration directory. The unit file is read into the
  // unit table at once (as the re-initialisation does).
  void WriteUnits(const std::string& text);
  void WriteLogic(const std::string& text);
  std::string ConfigPath(const char* file) const;

  // The daemon's start (close, start sequence, worker) and close.
  int Start();
  int Close();

  // The worker's handlers, run on the test thread.
  void Send(const TelegramRecord& t);
  void Write(Ga dst, double value, uint8_t eis, uint8_t cmd = CMD_WRITE, uint8_t from = FROM_EIBD);
  // What the server sends the logic after each start: every unit of the
  // table that has a write address, as a response of origin
  // FROM_UPDATE_INTERN with the value the table holds.
  void Publish();
  void Message(int typ, const std::vector<uint8_t>& payload);

  // The tick operations of the daemon, one call each.
  void Tick10ms(int n = 1);
  void Tick100ms(int n = 1);
  // Moves the clock in 10 ms steps on the server's schedule: the 10 ms tick
  // every step, the 100 ms tick every 10th, the 1 s tick every 100th.
  void Run(int ms);

  // Changes the unit of that name in the table, as routing or a response
  // time-out would.
  void SetUnit(const char* name, double value, bool valid);

  // A copy of the record of the block with that Id (taken under the engine lock).
  LogicBlockRecord Block(int id);
  int BlockCount();

  std::vector<double> Sent(Ga dst) const;
  std::vector<TelegramRecord> SentTo(Ga dst) const;
  // The payloads of the client messages of that type, in order.
  std::vector<std::vector<uint8_t>> Messages(int typ) const;
  void ClearSent();

  CQuorvan_LOGIC& Daemon() { return *m_daemon; }
  FakeLogicHost& Host() { return m_host; }
  CSettings& Settings() { return m_settings; }

 private:
  std::string m_base;
  FakeLogicHost m_host;
  CSettings m_settings;
  std::unique_ptr<CQuorvan_LOGIC> m_daemon;
  int m_ms = 0;  // within the current second
};

// The bytes of a block's record as a panel sends them in message 15.
std::vector<uint8_t> BlockUpdateBytes(const LogicBlockRecord& rec);

}  // namespace logic_test
