// Watch blocks.
#include "logic/blocks/watch_blocks.h"

#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

int32_t seconds_of(double v) { return qv::saturate_cast<int32_t>(v); }

}  // namespace

// ---------------------------------------------------------------- TEMP_WATCH

void CLogic_GUI_Control_TEMP_WATCH::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_reference = 0.0;
  m_period = m_hold = 0;
  // For five seconds DoVKE does nothing. When the delay ends, the reference is taken again and
  // both outputs are sent as 0.
  m_start_delay = 5;
  m_prev_in2 = 0.0;
}

void CLogic_GUI_Control_TEMP_WATCH::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  m_reference = Input(0);
  m_period = seconds_of(Input(4));
}

// Starts a new watch period: the current in0 becomes the reference, and the period reloads from
// in4 in seconds.
void CLogic_GUI_Control_TEMP_WATCH::Restart() {
  m_reference = Input(0);
  m_period = seconds_of(Input(4));
}

void CLogic_GUI_Control_TEMP_WATCH::DoVKE() {
  if (m_start_delay > 0) return;
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  const double in2 = Input(2);
  // A non-zero in3 holds the block in reset, with outputs at 0 and the reference following in0 at
  // every evaluation.
  if (Input(3) == 0.0) {
    if (in2 != 0.0 && m_prev_in2 == 0.0) {
      out0 = out1 = 0.0;
      Restart();
    }
    m_prev_in2 = in2;
    out1 = Input(0) - m_reference;
    const int direction = qv::saturate_cast<int>(m_rec.Param[0]);
    // Param_0 picks the direction: 0 for both, 1 for rises only, 2 for falls only. With reference
    // 20, in0 22.5 and threshold 2, the change of 2.5 counts as 2 and raises out0.
    const bool watched = direction == 0 || (direction == 1 && out1 > 0.0) || (direction == 2 && out1 < 0.0);
    // The change counts in whole units: 1.9 does not reach a threshold of 2.
    long long change = qv::saturate_cast<long long>(out1);
    if (change < 0) change = -change;
    if (watched && Input(1) <= static_cast<double>(change)) {
      // The hold time from in5 starts only when the alarm rises, so later matches do not extend
      // it.
      if (out0 == 0.0) m_hold = seconds_of(Input(5));
      out0 = 1.0;
    }
  } else {
    Restart();
    out0 = out1 = 0.0;
    m_rec.ValueOut[2] = m_period;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_TEMP_WATCH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  double& out0 = m_rec.ValueOut[0];
  if (m_start_delay > 0) {
    if (--m_start_delay == 0) {
      out0 = m_rec.ValueOut[1] = 0.0;
      m_reference = Input(0);
      SendOutputs(true);
    }
    if (m_start_delay > 0) return;
  }
  // When the hold time ends, the alarm clears and watching restarts from the current value.
  if (m_hold > 0 && --m_hold == 0) {
    out0 = m_rec.ValueOut[1] = 0.0;
    Restart();
  }
  // While the alarm is raised the period stands still.
  if (out0 == 0.0 && Input(4) >= 1.0) {
    if (m_period > 0) --m_period;
    // An in4 below 1 stops the period. Otherwise the reference is renewed each time the period
    // runs out, so only changes within in4 seconds raise the alarm.
    if (m_period < 1) Restart();
  }
  m_rec.ValueOut[2] = m_period;
  // Evaluating every second applies the thresholds to the renewed reference without waiting for a
  // new input.
  DoVKE();
}

// ---------------------------------------------------------------- TELEGRAMM_UEBERWACHUNG

void CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_countdown = 0;
  m_prev_in2 = 0.0;
  m_last_in1 = 0.0;
}

void CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // The time-out from in1 starts at creation, so a unit that never sends raises the alarm in1
  // seconds later.
  m_countdown = seconds_of(Input(1));
  m_last_in1 = Input(1);
}

void CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG::DoVKE() {
  const double in2 = Input(2);
  if (in2 != 0.0 && m_prev_in2 == 0.0) {  // acknowledge
    m_rec.ValueOut[0] = 0.0;
    SendOutputs(true);
    m_countdown = seconds_of(Input(1));
  }
  m_prev_in2 = in2;
  // A new time-out on in1 restarts the countdown at once.
  if (Input(1) != m_last_in1) {
    m_countdown = seconds_of(Input(1));
    m_last_in1 = Input(1);
  }
}

bool CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG::OnNetvar(TelegramRecord t) {
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;
  if (t.cmd != CMD_RESPONSE && t.cmd != CMD_WRITE) return true;
  if (!EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) return true;
  // With Param_1 set, only writes count as a sign of life, not responses.
  if (m_rec.Param[1] != 0.0 && t.cmd != CMD_WRITE) return true;
  // A sign of life.
  m_countdown = seconds_of(Input(1));
  // With Param_0 set, the next sign of life clears the alarm by itself; otherwise only a rising
  // in2 clears it.
  if (m_rec.Param[0] != 0.0) {
    m_rec.ValueOut[0] = 0.0;
    SendOutputs(false);
  }
  return true;
}

void CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // A countdown of 0 means stopped, so an in1 of 0 or below never raises the alarm.
  if (m_countdown > 0 && --m_countdown == 0) {
    m_rec.ValueOut[0] = 1.0;
    SendOutputs(true);
    // The alarm goes out again after every further time-out.
    m_countdown = seconds_of(Input(1));
  }
  // out1 shows the seconds left until the time-out.
  m_rec.ValueOut[1] = m_countdown;
  SendOutputs(false);
}
