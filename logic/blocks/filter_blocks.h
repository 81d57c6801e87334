// Telegram filters between the bus and the block graph.
//   KNX_IN (80):  telegrams of in0 become its value, or pulses (queued or
//                 not) on out0, by trigger mode and output function.
//   KNX_OUT (81): decides when and with which value out0's unit is written,
//                 optionally checking that the bus holds the wanted value.
// Both hold back every send for a start lock of some seconds; the values
// they compute meanwhile stay in out0.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_KNX_IN : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;
  void OnTimer_100ms() override;
  void DoVKE() override;

  int32_t StartLock = 0;   // seconds until the block may send
  int32_t PhaseCount = 0;  // 100 ms ticks left of the current pulse phase
  int32_t Pending = 0;     // pulses still to produce
  int32_t PulseState = 0;  // 0 idle, 1 first phase, 2 gap
  double LastIn0 = 0.0;

 private:
  void Send(bool force);
  void Arm();
  // The output function's value at the first or the second edge; false
  // leaves out0 as it is.
  bool Edge(bool first, double& value) const;
};

class CLogic_GUI_Control_KNX_OUT : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;
  void OnTimer_10ms() override;
  void DoVKE() override;

  int32_t StartLock = 0;  // seconds until the block may send
  double LastIn0 = 0.0;

 private:
  // The value an emit would write now; false when it would write nothing.
  bool Wanted(double& value) const;
  void Emit();
};
