// The irrigation block, RAIN (32): waters up to 32 zones one after another
// on the 1 s tick. Each zone has a release, a watering time in minutes and a
// valve, addressed directly by group address (main and middle group from a
// pair of parameters, the zone number as sub address) rather than through
// the block's inputs; the block therefore hears every telegram. Read
// requests to a zone address change nothing. Everything lives in memory
// only: a restart forgets releases and watering times until they are sent
// again.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_RAIN : public CLogic_GUI_Control {
 public:
  static constexpr int kMaxZones = 32;

  void LoadConfig(const LogicBlockRecord& rec) override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;
  void DoVKE() override {}
  bool TakesEveryTelegram() const override { return true; }

 private:
  struct Group {
    uint8_t main = 0, middle = 0;
  };
  struct Zone {
    int valve = 0, valve_sent = 0;
    int release = 0;
    int minutes = 0;  // watering time
    int remaining = 0, remaining_sent = 0;  // seconds
    int part_minutes = 0, part_seconds = 0;
  };

  void SendZoneStates();
  void Queue(Group g, int zone, double value, uint8_t eis);
  // A write of 0 to the unit of input i, when it has a type and an address.
  void ClearOnBus(int i);
  void SetParts(Zone& z) const;

  int m_zone_count = 0;
  Group m_release, m_minutes_out, m_seconds_out, m_watering, m_valve;
  Zone m_zones[kMaxZones];
  int m_prev_run = 0;
  int m_prev_pause = 0;
};
