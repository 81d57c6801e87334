// Selector blocks. Input selectors choose one of several inputs for out0:
//   EWS_ZF (53):        in1 or in2 by in0 zero / non-zero
//   EWS_MF (52):        the highest enabled of four (enable, value) pairs
//   EWS_AW (51):        in<k> by the index in0
//   EWS_BM (67):        the number of the parameter that equals the bit
//                       pattern of in0 .. in7
//   EWS_HAND_AUTO (71): in1, in2 or in3 by the mode in0, echoed on out1
// Output selectors send one input to one of several outputs:
//   AWS_ZF (84):        in1 to out0 or out1 by in0 zero / non-zero
//   AWS_MF (83):        in0 to the output of the first non-zero in1 .. in7
//   AWS_AW (82):        in1 to out<k> by the index in0
#pragma once

#include "logic/engine/logic_control.h"

// The selectors that look at a change of in0 since their last evaluation.
// LastIn0 starts as in0 after the constants, so a constant in0 is no change
// at start.
class CLogic_GUI_Control_SelectorBy0 : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;

  double LastIn0 = 0.0;
};

class CLogic_GUI_Control_EWS_ZF : public CLogic_GUI_Control_SelectorBy0 {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_EWS_MF : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_EWS_AW : public CLogic_GUI_Control_SelectorBy0 {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_EWS_BM : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_EWS_HAND_AUTO : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;

  double LastIn0 = 0.0;  // 0 at start: a mode other than 0 is a change
};

class CLogic_GUI_Control_AWS_ZF : public CLogic_GUI_Control_SelectorBy0 {
 public:
  void DoVKE() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_AWS_MF : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_AWS_AW : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
};
