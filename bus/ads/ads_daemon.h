// The ADS daemon: keeps units and the variables of a Beckhoff PLC in step
// through its ADS client (ads_linux.h). Its start opens it as "ADS"
// (telegrams and client messages; the messages have no effect) when
// "m_use_it" is set, with the variables of "quorvan_ads.ini" that can take
// part; its worker drives the client and hands it every routed telegram,
// and the tick thread its seconds.
//
// The client is shared between the daemon and whatever thread uses it at
// the moment: a worker that a close could not stop in time keeps the
// client it works with until it has ended, and a disposed client connects
// no more.
//
// The writes to the PLC go through the daemon base's send stage: while the
// client is not connected they wait for the connection, a
// re-initialisation keeps them, and the program's stop sends them within
// its bound and counts the rest.
#pragma once

#include <memory>
#include <vector>

#include "bus/ads/ads_linux.h"
#include "bus/ads/ams_frames.h"
#include "foundation/daemon.h"

class CQuorvan_ADS : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_ADS(CDaemonHost& host);
  ~CQuorvan_ADS() override;
  int start() override;
  int close() override;
  void Thread_Init() override;
  void Thread_Exit() override;
  void Thread_Cycle() override;
  void Thread_OnTimer_1s() override;
  void Thread_OnTimer_10s() override;

  // The client of this run, or nullptr while closed.
  std::shared_ptr<CADS_Linux> Client() const { return std::atomic_load(&m_client); }
  // Tests reach a PLC simulator on a port of their own; 48898 otherwise.
  void SetPlcPort(int port) { m_plc_port = port; }

 protected:
  // The send stage's line: writes to the variables that go to the PLC.
  bool For_Line(const TelegramRecord& tgm) const override;
  LineSend Line_Send(const TelegramRecord& tgm) override;
  bool Line_Up() const override;

 private:
  std::shared_ptr<CADS_Linux> m_client;  // atomic access only
  // The variables of this run, for For_Line on the routing thread while
  // the daemon is closed (atomic access only).
  std::shared_ptr<const std::vector<AdsVariable>> m_variables = std::make_shared<const std::vector<AdsVariable>>();
  int m_plc_port = kAmsTcpPort;
};
