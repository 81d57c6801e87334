// Logic gates and the debounce block.
//   AND (0, 3, 24), OR (1, 25, 26), XOR (94): combine up to 16 inputs into
//   one truth value held in StateByte; out0 := ValueOutOn or ValueOutOff.
//   DIG_ENTPRELLUNG (66): out0 takes in0 once in0 has been quiet for in1 ms.
#pragma once

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_Gate : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;

  int InputCount = 0;  // inputs the gate looks at, 1 .. 16

 protected:
  // The gate's truth value from the inputs.
  virtual bool Evaluate() const = 0;
  // The input count when Param_2 is below 1, by type number.
  virtual int DefaultInputCount() const = 0;
};

class CLogic_GUI_Control_AND : public CLogic_GUI_Control_Gate {
 protected:
  bool Evaluate() const override;
  int DefaultInputCount() const override;
};

class CLogic_GUI_Control_OR : public CLogic_GUI_Control_Gate {
 protected:
  bool Evaluate() const override;
  int DefaultInputCount() const override;
};

class CLogic_GUI_Control_XOR : public CLogic_GUI_Control_Gate {
 protected:
  bool Evaluate() const override;
  int DefaultInputCount() const override;
};

class CLogic_GUI_Control_DIG_ENTPRELLUNG : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void OnCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;
  void DoVKE() override;

  int DebounceCount = 0;  // ms left until out0 takes in0; 0 or less = idle
  double LastIn0 = 0.0;   // in0 at the last check

 private:
  // The debounce time is in1 itself, never shorter than one 10 ms tick.
  double& DebounceTime();
};
