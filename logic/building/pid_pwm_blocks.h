// Small control blocks:
//   PID (18):   PI(D) controller with limits, step period, positional or
//               incremental percentage and a pulse-width output
//   RAUMF (56): maps the sum of two inputs to one of three bands
//   PWM (37):   pulse-width modulated on/off output over a cycle time
// Nothing is persisted; the ticks stop while a block is inactive or locked.
#pragma once

#include <cstdint>

#include "logic/building/heating_control.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_PID : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_PID();
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void Evaluate();

  PidState Pid{};
  int PwmCount = 0;      // seconds left in the current pulse phase
  int PwmState = 0;      // 1 while the pulse output is on
  double Percent = 0.0;  // percentage output
  int StepCount = 0;     // seconds to the next incremental step
};

class CLogic_GUI_Control_RAUMF : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
};

class CLogic_GUI_Control_PWM : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  int PwmCount = 0;   // seconds left in the current phase
  uint8_t PwmOn = 1;  // the current phase is the on phase
};
