// A small supply system of consumer modules and one central control:
//   WS_SYSTEM_MODUL (104): one module; raises demands A and B from values
//                          the control hands down, drives out0/out2 by a
//                          two-point rule against the control value Y and
//                          out1/out4 by a two-point rule with a start delay
//   WS_SYSTEM_STRG (105):  the control; collects every active module at
//                          start, counts their demands, switches the system
//                          on and off and hands its values down every second
// Both evaluate on the 1 s tick. A module is released while in9 or in10 is
// non-zero. The control keeps its modules by block Id and looks each one up
// in the block list when it needs it, so a module that went away is simply
// no longer found.
#pragma once

#include <vector>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_WS_SYSTEM_MODUL : public CLogic_GUI_Control {
 public:
  // Sends the outputs that changed (only while Active).
  void DoVKE() override;
  // Cyclic resend, then the evaluation while Active.
  void OnTimer_1s() override;

  // The control's side.
  bool DemandA() const { return m_demand_a != 0; }
  bool DemandB() const { return m_demand_b != 0; }
  // What the control hands down every second.
  void TakeFromControl(bool system, bool blocking, double x_a, double y, double x_b);
  // The system switched off: demands and the system flag are cleared.
  void SystemOff();

 private:
  void Evaluate();
  // At the system's start for a raised demand: ready at once, or after
  // `minutes` when the delay is `active`.
  void StartDelay(double active, double minutes);

  int m_demand_a = 0;
  int m_demand_b = 0;
  int m_system = 0;                            // written by the control
  int m_prev_system = 0;                       // at the previous evaluation
  int m_ready = 0;                             // the start delay is over
  int m_blocking = 0;                          // written by the control
  int m_countdown = 0;                         // seconds of start delay left
  double m_x_a = 0.0, m_y = 0.0, m_x_b = 0.0;  // written by the control
};

class CLogic_GUI_Control_WS_SYSTEM_STRG : public CLogic_GUI_Control {
 public:
  // Collects every module block that is Active now.
  void OnPostCreate() override;
  // Sends the outputs that changed.
  void DoVKE() override;
  // Cyclic resend, then the evaluation.
  void OnTimer_1s() override;

  std::size_t ModuleCount() const { return m_modules.size(); }

 private:
  void Evaluate();
  // The collected modules that are still in the block list, in order.
  std::vector<CLogic_GUI_Control_WS_SYSTEM_MODUL*> Modules() const;

  std::vector<int> m_modules;  // block Ids, in list order
  int m_system = 0;
  int m_blocking = 0;
};
