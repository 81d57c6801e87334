// The Modbus master: polls Modbus RTU slaves on its serial line and Modbus
// TCP slaves, one request at a time from its worker, in a round robin over
// the configured units, each at its own interval. Polled coils and
// registers become telegrams on the unit's address and the addresses after
// it (origin FROM_MODBUS_MA); written telegrams to those addresses become
// write requests (function codes 5, 6 and 16). The lines and connections
// are the transport's (modbus_transport.h). A slave that starts or stops
// answering is said in one line.
//
// The writes go through the daemon base's send stage, a lane per slave:
// what waits for the slaves is kept across a re-initialisation and sent at
// the program's stop within its bound, the rest counted. A write goes to
// its slave when its turn comes (connecting a TCP slave first); a slave
// that cannot be reached or does not answer a poll (a restart, a pulled
// cable, a slave that keeps its connection and says nothing) holds its own
// writes until it answers again, while the other slaves' go on, and when
// they go the line says so; its polls wait as long (one hold-off, the
// stage's). A TCP slave that is away is tried again apart from the
// worker, on a connection of the try's own, so a silent one holds up the
// others for one reply time-out, not for one at every poll and write.
//
// A write is done when its answer lacks the exception bit, however it is
// framed. A write the slave refused (an exception) is said with its unit
// and the slave, once a minute with a count when it repeats. A write left
// unanswered holds its slave's lane for the hold-off and goes once more
// (release 5.308: its other three tries, one after the other, apart from
// the worker where the slave allows), then is said lost the
// same way: a slave that answers its polls but not its writes keeps its
// polls, and its later writes go.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "bus/modbus/modbus.h"
#include "bus/modbus/modbus_frames.h"
#include "bus/modbus/modbus_transport.h"
#include "foundation/daemon.h"
#include "settings/bus_files.h"

class CQuorvan_MODBUS_MASTER : public CQuorvan_DAEMOND, private CQuorvan_MODBUS {
 public:
  explicit CQuorvan_MODBUS_MASTER(CDaemonHost& host);
  ~CQuorvan_MODBUS_MASTER() override;
  const SupervisedThread* Supervised_Thread() const override { return &kSupervised; }
  int start() override;
  int close() override;
  void Thread_OnNetvar(TelegramRecord tgm) override;
  void Thread_Cycle() override;
  void Thread_OnTimer_10ms() override;

  // Tests: the units as the worker keeps them.
  std::size_t Unit_Count() const { return m_units.size(); }
  int Unit_Socket(std::size_t i) const { return m_units[i].socket; }

 protected:
  // Idle, the worker waits for work: the 10 ms tick wakes it when the
  // pause between requests is over.
  int Idle_Wait_Ms() const override { return -1; }
  // The send stage's line: writes a unit takes, one request each.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  // The lane of the slave a write goes to.
  std::size_t Line_Lane(const TelegramRecord& tgm) const override;
  // A TCP slave that is away is tried again on a connection of its own
  // (the serial line is the worker's).
  bool Tries_Lane_Apart(std::size_t lane) const override;
  LineSend Try_Lane(std::size_t lane, const TelegramRecord* tgm, const CSendStage::TryCut& cut) override;

 private:
  static constexpr SupervisedThread kSupervised{"MODBUS READ", WatchdogSwitch::ModbusRead};

  bool log_on() const;
  void poll_step();
  void poll_unit(ModbusMasterUnit& unit);
  void publish_bits(ModbusMasterUnit& unit, const ModbusReply& reply);
  void publish_registers(ModbusMasterUnit& unit, const ModbusReply& reply);
  // Sends one poll and reads its reply; true when the reply succeeded. The
  // data of a successful read point into the transport's buffer. Whether
  // the slave answered decides whether it is up or away.
  bool poll_exchange(ModbusMasterUnit& unit, const ModbusRequest& request, ModbusReply& reply);
  // Logs a slave that starts or stops answering.
  void note_slave(const ModbusMasterUnit& unit, ModbusHeard heard);
  // Sends the write of variable j and reads its reply (release 5.308: up to
  // four times, connecting again for a try, while the slave answers with a
  // refusal): true when the reply succeeded; `heard` what it said of the
  // slave.
  bool write_unit(ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm, ModbusHeard* heard);
  // What a send of `tgm` to the slave of `lane` came to, on the worker or
  // the try thread: kSent when the slave took it, or refused it (said);
  // kNoLink when it went unanswered and goes again after the hold-off;
  // kFailed when it went unanswered as often as a write may (said lost).
  LineSend write_end(std::size_t lane, const TelegramRecord& tgm, const std::string& target, bool done,
                     ModbusHeard heard);
  // The request that writes `tgm` to variable j of the unit; false (said)
  // when the unit cannot take it.
  static bool write_request(const ModbusMasterUnit& unit, std::size_t j, const TelegramRecord& tgm,
                            ModbusRequest& request);
  // The lines' name of a write's unit.
  static std::string unit_target(const ModbusMasterUnit& unit, std::size_t index);
  // The unit's slave as the lines name it.
  std::string slave_name(const ModbusMasterUnit& unit) const;
  // Makes the unit's line ready for a write: true, or false when it is
  // not (the serial line closed, no connection).
  bool reach(ModbusMasterUnit& unit);

  // Where a routed write goes: the unit that takes it (its index in the
  // list) and the variable. Built by start from the settings, and read on
  // any thread (the routing thread asks while the daemon is closed).
  struct WriteTarget {
    std::size_t unit;
    std::size_t j;
    std::size_t lane;  // the unit's slave's
  };
  using WriteTargets = std::unordered_map<uint32_t, WriteTarget>;
  static std::shared_ptr<const WriteTargets> write_targets(const std::vector<ModbusMasterUnit>& units,
                                                           const std::vector<std::size_t>& lanes);
  std::shared_ptr<const WriteTargets> m_targets = std::make_shared<const WriteTargets>();  // atomic access only

  // Written by start while the worker is stopped, used by the worker only.
  std::shared_ptr<const ModbusMasterConfig> m_config = std::make_shared<const ModbusMasterConfig>();
  std::size_t m_scan = 0;
  std::vector<ModbusMasterUnit> m_units;
  // Whether each slave answered last time (TCP: by address, RTU: by
  // slave address); a slave not yet asked is missing.
  std::map<std::string, bool> m_slave_up;
  // The send stage's lane of each slave (by its name, as m_slave_up), of
  // each unit, and whether each lane's slave is on TCP (the try thread
  // reads them too: written only by start).
  std::map<std::string, std::size_t> m_lane_of_slave;
  std::vector<std::size_t> m_unit_lane;
  std::vector<bool> m_lane_tcp;
  // Per lane, the write that went out unanswered last and how often: the
  // one its lane holds first, sent again by the worker or the try thread.
  struct Unanswered {
    TelegramRecord tgm{};
    int sends = 0;
  };
  std::mutex m_unanswered_lock;
  std::vector<Unanswered> m_unanswered;  // guarded by m_unanswered_lock

  // Shared with the tick threads. The pause between requests ends with a
  // wake of the worker.
  std::atomic<int32_t> m_pause{0};
  std::mutex m_countdown_lock;  // the countdowns and their number
  std::vector<int32_t> m_countdowns;
  // The serial line and the TCP connections (the worker's; its hold-off
  // is run down by the tick).
  CModbusMasterTransport m_transport;
};
