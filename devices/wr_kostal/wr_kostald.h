// The Kostal inverter daemon.
// Its start opens it as "WR_KOSTALD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/daemon.h"

// Inverters reported in one Kostal_State message, 2 bytes each.
inline constexpr std::size_t kKostalStateInverters = 16;

class CQuorvan_WR_KOSTALD : public CQuorvan_DAEMOND {
 public:
  explicit CQuorvan_WR_KOSTALD(CDaemonHost& host);
  int start() override;
  // Kostal_State to every client: connected flag and inverter id of each
  // configured inverter, the first 16 only; nothing without an inverter.
  void SendKostalState();
  // Req_Daemon_State: the inverter states.
  void Report_State(int32_t /*client*/) override { SendKostalState(); }
};
