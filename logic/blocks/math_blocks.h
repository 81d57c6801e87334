// Arithmetic blocks: each computes one number from its inputs onto out0.
//   MATH (6):     sum, difference, product or quotient of in0 .. in(N-1)
//   ABS (73):     sign functions of in0
//   MIN_MAX (16): minimum, maximum or average of in0 .. in(N-1), plus an offset
// N is Param_1, clamped to the 16 inputs.
#pragma once

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_MATH : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnTimer_1s() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_ABS : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnTimer_1s() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_MIN_MAX : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};
