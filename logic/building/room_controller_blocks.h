// Single-room temperature controllers. Both compute on the 1 s tick only;
// telegrams just update their inputs.
//   EINZELRR_STAND (14):   comfort / standby / economy / protection setpoint,
//                          heating or cooling, two-point with hysteresis or
//                          PI with a pulse-width valve output
//   EINZELRR_KOMFORT (97): adds presence, a delayed window contact, setpoint
//                          shift, automatic heat / cool change-over, three
//                          output styles and input-monitoring counters
// Mode inputs take the KNX HVAC modes: 1 comfort, 2 standby, 3 economy,
// 4 building protection.
#pragma once

#include <cstdint>

#include "logic/building/heating_control.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_EINZELRR_STAND : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_EINZELRR_STAND();
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  // The valve outputs, A2 and A3 for the chosen direction: two-point with
  // hysteresis, or PI with a pulse-width valve.
  void TwoPoint(bool heat, double setpoint);
  void PulseWidth(bool heat, double setpoint);

  int ResendCount = 0;   // seconds to the next forced resend
  PidState Pid{};
  int PwmCount = 0;      // seconds left in the current pulse-width phase
  double Percent = 0.0;  // controller output in percent (A2)
  bool m_warned_period = false;
};

class CLogic_GUI_Control_EINZELRR_KOMFORT : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_EINZELRR_KOMFORT();
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void Evaluate();
  // The steps of an evaluation, in this order.
  void StepWindow();
  int EffectiveMode(int& status);
  double ModeSetpoint(int mode);
  void ChangeOver(double x, double sp, int mode);
  double Control(double x, double& sp, int& status);
  void HeatingValves(double x, double sp, double y);
  void CoolingValves(double x, double sp, double y);

  PidState Pid{};
  uint8_t HeatActive = 0;
  uint8_t CoolActive = 0;
  int TempWatchCount = 0;    // seconds without a room-temperature telegram before A5 counts
  int WindowWatchCount = 0;  // the same for the window contact and A6
  int StepCount = 0;         // seconds to the next incremental valve step
  int WindowCount = 0;       // window delay left
  uint8_t WindowOpen = 0;    // the delay ran out while the window is open
};
