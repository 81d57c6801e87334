// Gateways that pass telegrams from group address to group address directly,
// without the change test, forwarding, Active or lock of SendOutput.
//   TOR_MF (101):     every telegram of in0 to up to 16 outputs (Param_0),
//                     optionally back from out0 to in0; in1 locks the gate
//   TOR_TRENNW (108): five rooms in a row (in0 .. in4 to out0 .. out4) whose
//                     partition walls (in5 .. in8, 0 = open) join them
// After a pass both ignore further telegrams for a lock time in ms, which
// keeps them from passing their own echo back and forth. They work in
// OnNetvar only: nothing to evaluate, nothing at start.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_TOR_MF : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;
  // Any telegram that reaches the gate starts its lock time, whatever its
  // destination, so with a lock time the gate hears every telegram.
  bool TakesEveryTelegram() const override;

  int32_t LockCount = 0;  // ms left of the lock time
  int OutputCount = 0;    // outputs served, 0 .. 16
};

class CLogic_GUI_Control_TOR_TRENNW : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;

  int32_t LockCount = 0;  // ms left of the lock time

 private:
  // Room a's value to room b's target unit.
  void Pass(int a, int b);
};
