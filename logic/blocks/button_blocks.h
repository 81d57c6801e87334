// Multi-function push buttons: one button (in0, non-zero = pressed), several
// functions by the length of the press, counted in 100 ms ticks.
//   MULTIF_TAST_2 (55): short press on out0 (released within Param_0 ticks;
//                       TypLogic 0 toggles, 1 pulses), long press on out1
//                       (held for Param_1 ticks; Param_2 0 toggles between
//                       Param_3 and Param_4, 1 pulses Param_3); out2 the
//                       duration
//   MULTIF_TAST_3 (38): three press lengths (limits Param_0 .. Param_2) on
//                       out0 .. out2, acting on release; out3 the duration
// A pulse holds its value for 1 s, then the output takes the off value,
// sent forced. With both on and off values configured as 0 they are 1 and 0.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_MultiButton : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;

  // The press duration in ticks is Counter0 of the record.
  uint8_t Pressed = 0;
  double LastIn0 = 0.0;
  int32_t PulseCount[3] = {};  // ticks left of a pulse on out0 .. out2

 protected:
  void StartPulse(int out, double value);
  // One tick of the pulse on `out`; at its end the off value goes out forced.
  void PulseTick(int out);
};

class CLogic_GUI_Control_MULTIF_TAST_2 : public CLogic_GUI_Control_MultiButton {
 public:
  void DoVKE() override;
  void OnTimer_100ms() override;
};

class CLogic_GUI_Control_MULTIF_TAST_3 : public CLogic_GUI_Control_MultiButton {
 public:
  void DoVKE() override;
  void OnTimer_100ms() override;
};
