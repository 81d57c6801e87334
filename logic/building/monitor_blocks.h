// Small blocks around readers and the bus monitor:
//   EKEY_STRG (92): a fingerprint reader's event values (as the reader's
//                   daemon publishes them) into one packed number and two
//                   relay pulses of 3 s
//   EIBTEST (29), TGM_MON (54): no behaviour of their own; their inputs take
//                   telegrams, so the panels see them in the block states
//                   while the logic debug mode runs
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_EKEY_STRG : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnTimer_1s() override;

  // out0 of an event for packing variant `typ_logic` (TypLogic) from in3..in6.
  static uint32_t Pack(int typ_logic, double in3, double in4, double in5, double in6);

 private:
  double m_prev_trigger = 0.0;
  int m_pulse = 0;  // seconds left of the relay pulses
};

class CLogic_GUI_Control_EIBTEST : public CLogic_GUI_Control {};

class CLogic_GUI_Control_TGM_MON : public CLogic_GUI_Control {};
