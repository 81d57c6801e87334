// Assignment blocks: copy input values to outputs when a trigger holds.
//   ASSIGN_1_1 (27):        in0 to out0, with a start delay
//   ASSIGN_1N (4, 57, 58):  in0 to N outputs (8, 2, 4 or Param_2), with a
//                           start delay
//   ASSIGN_NN (21):         in<i> to out<i> for N pairs (Param_1, else 8)
//   ASSIGN_SR (20):         set / reset / toggle memory of the on and off values
// Trigger modes (TypLogic) of the first three: 0 every telegram, 1 rising
// edge, 2 falling edge, 3 toggle on a rising edge, 4 change. The lock sets
// the outputs of the first three to 0 without telegrams.
#pragma once

#include "logic/engine/logic_control.h"

// ASSIGN_1N; ASSIGN_1_1 is the case N = 1 with its own sending rules.
class CLogic_GUI_Control_ASSIGN_1N : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;
  void OnPostCreate() override;

  double LastIn0 = 0.0;
  int StartDelay = 0;   // seconds before the block may send
  int EvalCount = 0;    // seconds to the next cyclic evaluation
  int OutputCount = 0;  // outputs driven, 0 .. 16

 protected:
  virtual bool IsOneToOne() const { return false; }
  void Evaluate();
  void Assign();
};

class CLogic_GUI_Control_ASSIGN_1_1 : public CLogic_GUI_Control_ASSIGN_1N {
 protected:
  bool IsOneToOne() const override { return true; }
};

class CLogic_GUI_Control_ASSIGN_NN : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;
  void OnCreate() override;
  void OnPostCreate() override;

  double LastIn[kLogicSlots] = {};
  int EvalCount = 0;  // seconds to the next cyclic evaluation
  int PairCount = 0;  // pairs driven, 0 .. 16

 private:
  void Assign(int i);
};

class CLogic_GUI_Control_ASSIGN_SR : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnPostCreate() override;

  double LastIn0 = 0.0, LastIn1 = 0.0, LastIn2 = 0.0;
};
