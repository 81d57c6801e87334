// Comparators: comparisons of input values switched onto outputs.
//   CMP_0 (30):   in0 against in1 with hysteresis Param_0, relation 0 .. 5
//   CMP_1 (2):    in0 + in1 against in2 + in3, and combined conditions 5 .. 11
//   CMP_2 (19):   sum differential with separate set and reset conditions
//   CMP_WIN (31): eight bands with hysteresis, one output per band, switched
//                 over in a sequence of 1 s steps
//   CMP_GRENZWERT_EIN (49), CMP_GRENZWERT_AUS (50): limit switches with the
//                 limits in1, in2 and the enable input in3
// The comparison state (StateByte of the record) starts at 0 at every start.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

// CMP_0, CMP_1 and CMP_2: a relation sets the state, the state the output.
class CLogic_GUI_Control_Compare : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnPostCreate() override;

 protected:
  // Sets or clears `state` by the relation; leaves it when the relation
  // sets nothing.
  virtual void Relation(uint8_t& state) const = 0;
};

class CLogic_GUI_Control_CMP_0 : public CLogic_GUI_Control_Compare {
 protected:
  void Relation(uint8_t& state) const override;
};

class CLogic_GUI_Control_CMP_1 : public CLogic_GUI_Control_Compare {
 protected:
  void Relation(uint8_t& state) const override;
};

class CLogic_GUI_Control_CMP_2 : public CLogic_GUI_Control_Compare {
 protected:
  void Relation(uint8_t& state) const override;
};

class CLogic_GUI_Control_CMP_WIN : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnTimer_1s() override;
  void OnPostCreate() override;

  static constexpr int32_t kNoBand = 8;
  int32_t Band = kNoBand;  // current band 0 .. 7, or 8
  int32_t LastBand = -1;   // the band the output sequence last acted on
  int32_t Step = 0;        // output sequence step 0 .. 3
};

// The two limit switches differ only in the direction of the comparison.
class CLogic_GUI_Control_CMP_GRENZWERT_EIN : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnPostCreate() override;

 protected:
  // On at or below in1, off at or above in2 (the other way round for AUS).
  virtual bool SwitchesOn(double x, double limit) const { return x <= limit; }
  virtual bool SwitchesOff(double x, double limit) const { return x >= limit; }
};

class CLogic_GUI_Control_CMP_GRENZWERT_AUS : public CLogic_GUI_Control_CMP_GRENZWERT_EIN {
 protected:
  bool SwitchesOn(double x, double limit) const override { return x >= limit; }
  bool SwitchesOff(double x, double limit) const override { return x <= limit; }
};
