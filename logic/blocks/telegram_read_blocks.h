// Blocks that make the logic ask for or repeat values on the bus:
//   TGM_READ_1 (47):      read requests to one unit on an edge, a change
//                         or periodically
//   TGM_READ_16 (78):     read requests to the units of out0 .. out15, at
//                         once or staggered, on a trigger or periodically
//   TGM_WRITE_ZYKL (102): writes a value periodically while enabled
// Read requests go out directly (block_telegram.h), also during the start
// delay; the answers come back through routing to whoever listens.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_TGM_READ_1 : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void Read();

  double m_prev_in0 = 0.0;
};

// The outputs only name the units to read and carry no values: the block
// never writes to them, neither when a lock changes nor by a cyclic resend
// (either would force zeros onto the units it only reads).
class CLogic_GUI_Control_TGM_READ_16 : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_100ms() override;
  void OnTimer_1s() override;

 private:
  // Reads after the delay in Param_0, or at once.
  void Trigger();
  // Every target: at once, or one every Param_1 100 ms ticks.
  void ReadAll();
  void ReadTarget(int i);

  // The EIS type of each target, kept apart from the output units, whose
  // types are cleared so that the base never sends to them.
  uint8_t m_target_eis[kLogicSlots] = {};
  double m_prev_in0 = 0.0;
  int32_t m_delay = 0;    // seconds
  int32_t m_stagger = 0;  // 100 ms ticks to the next single read
  int32_t m_stagger_index = 0;
};

class CLogic_GUI_Control_TGM_WRITE_ZYKL : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  int32_t Period() const;

  int32_t m_start_delay = 0;
  int32_t m_period = 0;
};
