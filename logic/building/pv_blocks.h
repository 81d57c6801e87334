// Blocks that put the power of a photovoltaic plant to use:
//   PV_MON (48):          production in0 against consumption in1: import,
//                         surplus, difference and the maxima of both
//   PV_MGR_LAST (99):     up to four loads switched on and off in a fixed
//                         order so that the surplus in0 is used
//   PV_MGR_ANALOG (100):  one load driven with a 0..100 % setpoint that
//                         follows the surplus
// They work on plain numbers in whatever unit (W or kW) the inputs carry.
// The maxima, the load states and the assigned power live in the outputs
// and start at 0; nothing is stored.
#pragma once

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_PV_MON : public CLogic_GUI_Control {
 public:
  // A rising edge of in2 resets the maxima 5 s later; then the computation.
  void DoVKE() override;
  // Cyclic resend, the reset countdown, the reset during the hour after
  // midnight (Param_0), then the computation.
  void OnTimer_1s() override;

 private:
  void Compute();
  void ResetMaxima();

  double m_prev_reset = 0.0;  // in2 at the previous evaluation
  int m_reset_countdown = 0;  // seconds until the maxima are reset
};

// The period countdown of the two managers: Param_<period> is the period in
// seconds, at least 1 (written back at configuration).
class CPvManager : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  // Sends the outputs that changed.
  void DoVKE() override;
  // Cyclic resend; every period the manager's step.
  void OnTimer_1s() override;

 protected:
  explicit CPvManager(int period_param) : m_period_param(period_param) {}
  virtual void Step() = 0;

 private:
  const int m_period_param;
  int m_countdown = 0;
};

class CLogic_GUI_Control_PV_MGR_LAST : public CPvManager {
 public:
  CLogic_GUI_Control_PV_MGR_LAST() : CPvManager(4) {}

 protected:
  // Loads without release go off; a deficit sheds loads 1 to 4 in order
  // until it is covered; a surplus switches on, in order, every released
  // load it covers.
  void Step() override;
};

class CLogic_GUI_Control_PV_MGR_ANALOG : public CPvManager {
 public:
  CLogic_GUI_Control_PV_MGR_ANALOG() : CPvManager(0) {}

 protected:
  // The assigned power out1 integrates the surplus beyond the reserve
  // within 0..in2; out0 is its share of in2 in percent, 0 without release.
  void Step() override;
};
