// The Kostal inverter daemon: polls each configured inverter in its own
// interval over TCP (connect, four requests, fixed-size replies, close),
// publishes its 26 values to the configured units, the operating state also
// as a German text, and reports to the panels which inverters answered
// (Kostal_State). Its start opens it as "WR_KOSTALD" when "UseIt" is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/critical_section.h"
#include "foundation/daemon.h"
#include "foundation/drop_log.h"
#include "settings/device_files.h"

// Inverters reported in one Kostal_State message, 2 bytes each.
inline constexpr std::size_t kKostalStateInverters = 16;

// One inverter of the running daemon: its settings as read at start and
// what the daemon learnt of it since.
struct KostalInverter {
  explicit KostalInverter(const WrKostalEntry& e) : entry(e) {}
  const WrKostalEntry entry;
  std::atomic<int32_t> countdown{0};   // seconds to the next poll; worker and tick
  std::atomic<uint8_t> connected{0};  // the last connection attempt succeeded
  // Successful connections since the start; the first one counts twice.
  std::atomic<int32_t> connections{0};
};

class CQuorvan_WR_KOSTALD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_WR_KOSTALD(CDaemonHost& host);
  ~CQuorvan_WR_KOSTALD() override;
  int start() override;
  int close() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;
  // Kostal_State to every client: connected flag and connection count
  // (modulo 256) of the running daemon's inverters, the first 16 only;
  // nothing without one.
  void SendKostalState();
  // Req_Daemon_State: the inverter states.
  void Report_State(int32_t /*client*/) override { SendKostalState(); }

  // How long a connect and each reply may take (tests shorten them).
  std::atomic<int> m_connect_timeout_ms{5000};
  std::atomic<int> m_reply_timeout_ms{3000};

 private:
  using List = std::vector<std::unique_ptr<KostalInverter>>;

  std::shared_ptr<const List> inverters() const;
  // One poll of one inverter (worker).
  void poll(KostalInverter& wr);
  enum class Exchange {
    kReply,    // the reply came whole
    kNoReply,  // it did not; the next request may still be answered
    kGiveUp,   // the poll ends here: a stop, or an inverter that sends without end
  };
  enum DropKind { kDropSurplus, kDropStream, kDropKinds };
  // Throws away what the inverter sent beyond its last reply, sends one
  // request and reads its reply whole into reply.
  Exchange exchange(int fd, const KostalInverter& wr, uint8_t command, uint8_t* reply, std::size_t size);
  // The worker should leave what it waits for.
  bool cut_short() const;
  void publish(const EibUnit& unit, double value);
  void publish_text(const EibUnit& unit, const char* text);

  // The list of the running daemon. Built by start, dropped by close; the
  // worker, the tick and the dispatcher each hold their own reference while
  // they use it, so a poll that outlives a close never reads a freed list.
  mutable CCriticalSection m_list_lock;
  std::shared_ptr<const List> m_inverters = std::make_shared<const List>();  // guarded by m_list_lock
  // Set by close before it stops the worker: a connect in progress ends.
  std::atomic<bool> m_abort{false};
  qv::DropLog m_drops{kDropKinds};
};
