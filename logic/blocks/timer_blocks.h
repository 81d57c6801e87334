// Blocks that switch their outputs by elapsed time, counted in the engine's
// ticks (or, for the reset pulses, by the local time):
//   TIMER (5):          on-delay, off-delay, pulse and staircase light
//   BLINK_EINFACH (63): blinker enabled by in0
//   BLINK (7):          blinker with enable logic over in0, in3 .. in7
//   RESET_IMPULS (68):  two pulses at the start of every minute, hour, day,
//                       week, month or year
// None of them keeps state across a restart of the logic.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_TIMER : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;
  void OnTimer_100ms() override;
  void OnTimer_1s() override;

 private:
  // State in the record: running = WorkByte, remaining count = Counter0,
  // previous trigger value = WorkValue.
  bool Running() const { return m_rec.WorkByte != 0; }
  double Trigger() const;
  void Start();
  void SwitchOff();
  // One tick of the time base `base`: count down, evaluate on expiry.
  bool CountDown(int base);

  double m_last_in1 = 0.0;
  uint8_t m_send_pending = 0;  // the next 10 ms tick sends out0 forced
  // A time correction brought the count to 0: the next tick of the time
  // base ends the timer.
  bool m_expire_on_tick = false;
};

// The blinkers share the blink step; BLINK adds the enable rule and out2.
class CLogic_GUI_Control_BLINK_EINFACH : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_100ms() override;
  void OnTimer_1s() override;

 protected:
  virtual bool Enabled() const;
  virtual bool ShowsEnable() const { return false; }
  void BlinkStep();

  // Phase countdown = Counter0, previous phase = StateByte.
  uint8_t m_phase_on = 0;
  uint8_t m_enable_before = 0;
};

class CLogic_GUI_Control_BLINK : public CLogic_GUI_Control_BLINK_EINFACH {
 public:
  void DoVKE() override;

 protected:
  bool Enabled() const override;
  bool ShowsEnable() const override { return true; }
};

class CLogic_GUI_Control_RESET_IMPULS : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  // Period bookkeeping from the local time; the first pulses come at the
  // next period start.
  void Synchronise();
  int Period() const;

  int32_t m_last_period_value = 0;
  int32_t m_period_seconds = 0;
  int32_t m_first_count = 0;
  int32_t m_second_count = 0;
  int32_t m_step = 0;
  int32_t m_eleven = 0;
};
