// The power stage block DUO_MAX (36): keeps the energy drawn within a
// measuring period below an allowance. It counts the pulses of an energy
// meter, compares the metered energy with what the allowed power gives for
// the time elapsed, and sheds loads by setting switch stages one by one
// while the energy is at or above the allowance, clearing them again, last
// first, once it falls below the allowance less a hysteresis. Up to 255
// stages are addressed directly by group address (stage number = sub
// address); a stage can be blocked from the bus.
//
// in0 meter pulse, in1 period (a change starts a new one), in2 allowed power
// in kW, in3 enables the allowance. out0 allowance (kWh), out1 metered
// energy (kWh), out2 present power (kW), out3 sum of present powers, out4
// average power, out5 trend of out2, out6 stage number of the last step.
// Param_1 Wh per pulse, Param_3 hysteresis in percent, Param_4 number of
// stages, Param_5/Param_6 main and middle group of the blocking addresses,
// Param_7/Param_8 those of the stage addresses. All state is in memory.
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_DUO_MAX : public CLogic_GUI_Control {
 public:
  static constexpr int kMaxStages = 255;

  // The meter's pulses count: a pulse input or a period published after a
  // start is neither a pulse nor a new period.
  CLogic_GUI_Control_DUO_MAX() { m_keeps_state = true; }
  // Parameter limits, written back; all tables cleared.
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnStartValues() override {
    m_prev_pulse = m_rec.ValueIn[0];
    m_prev_period = m_rec.ValueIn[1];
  }
  // Blocking and stage telegrams of every stage, then the base; pulses and
  // period changes on in0 and in1.
  bool OnNetvar(TelegramRecord t) override;
  // The block reacts in its telegram handling and its tick only.
  void DoVKE() override {}
  void OnTimer_1s() override;
  // The stage addresses lie outside the block's units.
  bool TakesEveryTelegram() const override { return true; }

  // For tests.
  bool StageSet(int i) const { return m_set[i] != 0; }
  bool StageBlocked(int i) const { return m_blocked[i] != 0; }

 private:
  int64_t NowSeconds() const;
  // N and the address groups from the parameters, with the limits of the
  // configuration: a block update (message 15) can change the parameters at
  // any time, and N never reaches beyond the tables.
  int Stages() const;
  bool IsAddress(const TelegramRecord& t, int main_param, int i) const;
  void PeriodCheck();
  void PulseStep();
  void Regulate();
  void SendStages(bool force);

  uint8_t m_set[kMaxStages] = {};
  uint8_t m_seen[kMaxStages] = {};  // as last sent or seen on the bus
  uint8_t m_blocked[kMaxStages] = {};
  // Whole seconds of the monotonic clock, so setting the date neither
  // stretches a period nor fakes a power peak.
  bool m_has_start = false;
  int64_t m_period_start = 0;
  bool m_has_pulse = false;
  int64_t m_last_pulse = 0;
  double m_prev_period = 0.0;
  double m_prev_pulse = 0.0;
  double m_prev_power = 0.0;
  int m_resend_countdown = 0;
  int m_holdoff = 0;  // seconds after a period change in which no stage is set
};
