// The Kostal inverter daemon.
// Its start opens it as "WR_KOSTALD" when its enabling key is set; until
// the module's settings are read it stays closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/daemon.h"

inline constexpr int32_t MSG_Kostal_State = 58;
// Inverters reported in one Kostal_State message, 2 bytes each.
inline constexpr std::size_t kKostalStateInverters = 16;

class CQuorvan_WR_KOSTALD : public CQuorvan_DAEMOND {
 public:
  CQuorvan_WR_KOSTALD();
  int start() override;
  // Kostal_State to every client: connected flag and inverter id of each
  // configured inverter, the first 16 only; nothing without an inverter.
  void SendKostalState();
};
