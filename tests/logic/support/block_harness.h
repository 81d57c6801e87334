// In-process harness for logic blocks: builds block records, creates blocks
// through the factory into a block list whose server side is a fake, feeds
// telegrams and runs the tick passes synchronously on a simulated clock, and
// records every telegram and client message the blocks send.
//
//   BlockHarness h;
//   auto& b = h.Add(Rec(kTypAnd).In(0, "a", {1, 0, 1}, 1).In(1, "b", {1, 0, 2}, 1)
//                               .Out(0, "q", {1, 0, 3}, 1).OnOff(1, 0));
//   h.Start();
//   h.Write({1, 0, 1}, 1, 1);
//   h.Run(10);  // 10 ms: one 10 ms pass; every 100 ms and 1 s their passes too
//   EXPECT_EQ(h.Sent({1, 0, 3}), (std::vector<double>{...}));
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/telegram.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "logic/engine/logic_factory.h"
#include "settings/logic_record.h"
#include "tests/support/recording_host.h"
#include "tests/support/temp_dir.h"

namespace logic_test {

struct Ga {
  uint8_t main = 0, middle = 0, sub = 0;
};

// A unit with a name, a write address and an EIS type.
EibUnit MakeUnit(const char* name, Ga addr = {}, uint8_t eis = 0, uint8_t is_signed = 0);

// Fluent builder of a block record (UseIt 1, Active 1, on/off values used).
class Rec {
 public:
  explicit Rec(int typ);
  Rec(const Rec& other);
  Rec& operator=(const Rec& other);

  Rec& Logic(int typ_logic);
  Rec& Param(int i, double v);
  Rec& In(int i, const char* name, Ga addr = {}, uint8_t eis = 0);
  // in<i> = "#<v>", a constant.
  Rec& InConst(int i, double v);
  Rec& InListen(int i, int slot, Ga addr);
  Rec& Out(int i, const char* name, Ga addr = {}, uint8_t eis = 0);
  Rec& Lock(const char* name, Ga addr = {}, uint8_t eis = 1);
  Rec& OnOff(double on, double off);
  Rec& UseOnOff(int use_on, int use_off);
  Rec& InvertIn(int i);
  Rec& Zykl(double seconds);
  Rec& Active(int active);
  Rec& Reread(int reread);
  Rec& Name(const char* name);

  const LogicBlockRecord& Get() const { return *m_rec; }
  LogicBlockRecord& Get() { return *m_rec; }

 private:
  std::unique_ptr<LogicBlockRecord> m_rec;
};

// The harness's clock with the local time of a real zone ("Europe/Berlin"):
// TZ is set for each breakdown and restored afterwards. Single-threaded use.
class ZoneClock : public CClock {
 public:
  ZoneClock(const ManualClock& base, std::string zone) : m_base(base), m_zone(std::move(zone)) {}
  int64_t MonotonicMs() const override { return m_base.MonotonicMs(); }
  int64_t Now() const override { return m_base.Now(); }
  void LocalTime(int64_t t, std::tm& out) const override;
  void SleepMs(uint32_t ms) const override { m_base.SleepMs(ms); }

 private:
  const ManualClock& m_base;
  std::string m_zone;
};

// The server side: telegrams and messages are recorded; the clock is set by
// the harness (broken down as UTC, so tests do not depend on the zone,
// unless a test picks one).
class FakeLogicHost : public RecordingHost {
 public:
  FakeLogicHost() { clock.now = 0; }
  // The panels' logic debug mode, in which blocks send their states.
  void SetDebug(bool on);
  // Local time in that zone from now on; nullptr: UTC again.
  void SetZone(const char* zone);
  const CClock& Clock() const override { return m_zone ? *m_zone : RecordingHost::Clock(); }

 private:
  std::unique_ptr<ZoneClock> m_zone;
};

// Every block class of the program, as the server registers them.
void Register_Test_Blocks(CLogicBlockFactory& factory);

class BlockHarness {
 public:
  BlockHarness();

  CLogicBlockList& List() { return m_list; }
  // The blocks' configuration directory: a temporary one of this harness.
  const TempDir& Dir() const { return m_dir; }
  FakeLogicHost& Host() { return m_host; }
  const CLogicBlockFactory& Factory() const { return m_factory; }

  // Creates a block of rec's type through the factory; Id = its position.
  CLogic_GUI_Control& Add(const Rec& rec);
  // Adds a block object of the test's own (base-class tests).
  CLogic_GUI_Control& Add(std::unique_ptr<CLogic_GUI_Control> block, const Rec& rec);
  template <class Block>
  Block& AddAs(const Rec& rec) {
    return static_cast<Block&>(Add(rec));
  }

  // The daemon's start steps that reach the blocks: OnCreate, the start
  // values, one propagation pass, OnPostCreate.
  void Start();

  // A telegram to every block.
  void Send(const TelegramRecord& t);
  void Write(Ga dst, double value, uint8_t eis, uint8_t cmd = CMD_WRITE, uint8_t from = FROM_EIBD);
  // A unit's value as the server publishes every unit after a start: a
  // response of origin FROM_UPDATE_INTERN.
  void Publish(Ga dst, double value, uint8_t eis) { Write(dst, value, eis, CMD_RESPONSE, FROM_UPDATE_INTERN); }

  // Single passes, without moving the clock.
  void Tick10ms(int n = 1);
  void Tick100ms(int n = 1);
  void Tick1s(int n = 1);
  // Moves the clock in 10 ms steps, with the server's schedule: the 10 ms
  // pass every step, the 100 ms pass every 10th, the 1 s pass every 100th.
  void Run(int ms);

  // Sets the local time (UTC) and restarts the schedule's phase.
  void SetTime(int year, int month, int day, int hour, int minute, int second);

  // Decoded values of the telegrams sent to dst, in order.
  std::vector<double> Sent(Ga dst) const;
  std::vector<TelegramRecord> SentTo(Ga dst) const;
  void ClearSent();

 private:
  TempDir m_dir{"qv_blocks"};  // outlives the blocks, which write their files on deletion
  FakeLogicHost m_host;
  CLogicBlockFactory m_factory;
  CLogicBlockList m_list;
  int m_ms = 0;  // within the current second
};

}  // namespace logic_test
