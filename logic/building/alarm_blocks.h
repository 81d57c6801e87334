// The intrusion-alarm blocks, a small alarm system of three levels:
//   ALARM_ML (59):   a zone: one detector's value as a quiet flag, a tamper
//                    input and the supervision that the detector still answers
//   ALARM_SB (61):   an arming area: up to eight zones into ready and fault
//   ALARM_STRG (62): the alarm control: up to eight areas, internal and
//                    external arming with exit delays, the delayed alarm
// Zones and areas publish their own Id on out0; the parent finds the ids on
// its inputs in0..in7 at start-up and adopts those children. From then on a
// child's evaluation runs its parent's evaluation directly, so a detector
// change reaches the control within the same pass. Parents hold plain
// pointers: the block list owns every block and deletes them all together.
#pragma once

#include <vector>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_ALARM_SB;
class CLogic_GUI_Control_ALARM_STRG;

class CLogic_GUI_Control_ALARM_ML : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void OnTimer_1s() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;

 private:
  friend class CLogic_GUI_Control_ALARM_SB;
  friend class CLogic_GUI_Control_ALARM_STRG;

  void ParentDoVKE();
  void SendReadRequest();

  CLogic_GUI_Control_ALARM_SB* m_parent = nullptr;
  int m_read_countdown = 0;  // seconds until the next read request
  int m_silence = 0;         // seconds since the detector last answered
};

class CLogic_GUI_Control_ALARM_SB : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;

 private:
  friend class CLogic_GUI_Control_ALARM_STRG;

  CLogic_GUI_Control_ALARM_STRG* m_parent = nullptr;
  std::vector<CLogic_GUI_Control_ALARM_ML*> m_zones;
  int m_kind = 0;  // 0: watched when armed externally, 1: in both modes
};

class CLogic_GUI_Control_ALARM_STRG : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void OnTimer_1s() override;
  // Children call this directly. A call while an evaluation of this block
  // runs (a reset evaluates the children, which evaluate their parent) is
  // not nested: the running evaluation repeats once when it ends.
  void DoVKE() override;

 private:
  void Evaluate();
  void Disarm();
  void Reset();
  // The exit delays as whole seconds of at least 2, the alarm delay of at
  // least 1: a delay that is not a whole number of seconds would never
  // count down to 0.
  double ExternalDelay() const;
  double InternalDelay() const;
  double AlarmDelay() const;

  std::vector<CLogic_GUI_Control_ALARM_SB*> m_areas;
  double m_prev_arm_internal = 0.0;
  double m_prev_arm_external = 0.0;
  double m_prev_reset = 0.0;
  bool m_evaluating = false;
  bool m_evaluate_again = false;
};
