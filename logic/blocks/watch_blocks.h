// Blocks that raise an alarm when something does, or does not, happen
// within a time, counted on the 1 s tick (a lock stops the time):
//   TEMP_WATCH (72):              a value that moves too far within a period
//   TELEGRAMM_UEBERWACHUNG (44):  telegrams that stop arriving on a unit
// Neither keeps state across a restart of the logic.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_TEMP_WATCH : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  // A new period from the current value.
  void Restart();

  double m_reference = 0.0;
  int32_t m_period = 0;       // seconds left of the period
  int32_t m_hold = 0;         // seconds left of a raised alarm
  int32_t m_start_delay = 0;  // inputs are ignored for 5 s after load
  double m_prev_in2 = 0.0;
};

class CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;

 private:
  int32_t m_countdown = 0;
  double m_prev_in2 = 0.0;
  double m_last_in1 = 0.0;
};
