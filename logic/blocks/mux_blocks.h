// Multiplexers and converters.
//   DEMUX (41):   a number to one-hot, bar or bit-pattern outputs
//   MUX (43):     inputs to an index, an index from 1 or a bit mask
//   PACK (90):    bits or bytes of in0 .. in(N-1) into one number
//   UNPACK (91):  one number into bits or bytes on out0 .. out(N-1)
//   TRIGGER (39): a pulse of about 90 ms on an edge, a change or a telegram
//   INIT (8):     sends in0 once on out0 .. out7 at start
// N is Param_1, clamped to the 16 slots.
#pragma once

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_DEMUX : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_MUX : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnTimer_1s() override;
  void OnPostCreate() override;
};

class CLogic_GUI_Control_PACK : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnPostCreate() override;
};

// Evaluates on input changes only.
class CLogic_GUI_Control_UNPACK : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
};

class CLogic_GUI_Control_TRIGGER : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;
  void OnPostCreate() override;

  double LastIn0 = 0.0;
  // Pulse ticks left: Counter0 of the record.
};

class CLogic_GUI_Control_INIT : public CLogic_GUI_Control {
 public:
  void DoVKE() override;
  void OnCreate() override;
  void OnPostCreate() override;
  // Sent once: DoneByte of the record.
};
