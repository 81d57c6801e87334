// PV monitor and surplus managers; see pv_blocks.h.
#include "logic/building/pv_blocks.h"

#include <cmath>
#include <ctime>

#include "foundation/daemon_host.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"

// ---------------------------------------------------------------- PV_MON
//
// in0 production, in1 consumption, in2 reset of the maxima. out0 import,
// out1 surplus, out2 in0 - in1, out3 / out4 maxima of in1 / in0. Counter0
// counts ticks for the reset after midnight.

void CLogic_GUI_Control_PV_MON::Compute() {
  const double* in = m_rec.ValueIn;
  double* out = m_rec.ValueOut;
  out[2] = in[0] - in[1];
  if (in[0] > in[1]) {
    out[0] = 0.0;
    out[1] = in[0] - in[1];
  } else if (in[1] > in[0]) {
    out[1] = 0.0;
    out[0] = in[1] - in[0];
  } else {
    out[0] = out[1] = 0.0;
  }
  if (in[1] > out[3]) out[3] = in[1];
  if (in[0] > out[4]) out[4] = in[0];
  SendOutputs(false);
}

void CLogic_GUI_Control_PV_MON::ResetMaxima() {
  m_rec.ValueOut[3] = m_rec.ValueIn[1];
  m_rec.ValueOut[4] = m_rec.ValueIn[0];
}

void CLogic_GUI_Control_PV_MON::DoVKE() {
  const double reset = m_rec.ValueIn[2];
  // A second edge while a reset is pending does not restart it.
  if (reset != 0.0 && m_prev_reset == 0.0 && m_reset_countdown == 0) m_reset_countdown = 5;
  m_prev_reset = reset;
  Compute();
}

void CLogic_GUI_Control_PV_MON::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (m_reset_countdown > 0) {
    --m_reset_countdown;
    if (m_reset_countdown < 1) ResetMaxima();
  }
  // Every 11th tick; with Param_0 the maxima then restart throughout the
  // hour after midnight and hold from 01:00 on.
  if (m_rec.Counter0++ > 9) {
    m_rec.Counter0 = 0;
    if (m_rec.Param[0] != 0.0 && List() != nullptr) {
      std::tm now{};
      List()->Host().Clock().LocalNow(now);
      if (now.tm_hour == 0) ResetMaxima();
    }
  }
  Compute();
}

// ---------------------------------------------------------------- managers

void CPvManager::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  double& period = m_rec.Param[m_period_param];
  if (!(period >= 1.0)) period = 1.0;
  m_countdown = qv::saturate_cast<int>(period);
}

void CPvManager::DoVKE() { SendOutputs(false); }

void CPvManager::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (--m_countdown > 0) return;
  m_countdown = qv::saturate_cast<int>(m_rec.Param[m_period_param]);
  Step();
}

// in0 surplus, in1..in4 releases, out0..out3 loads, Param_0..Param_3 their
// powers, Param_5 reserve.
void CLogic_GUI_Control_PV_MGR_LAST::Step() {
  const double* in = m_rec.ValueIn;
  const double* power = m_rec.Param;
  double* load = m_rec.ValueOut;
  double s = in[0] - m_rec.Param[5];

  for (int k = 0; k < 4; ++k) {
    if (in[1 + k] == 0.0) load[k] = 0.0;
  }
  if (s < 0.0) {
    // Load 1 is the first to go.
    for (int k = 0; k < 4 && s < 0.0; ++k) {
      if (in[1 + k] > 0.0 && load[k] != 0.0) {
        load[k] = 0.0;
        s += power[k];
      }
    }
  }
  if (s > 0.0) {
    for (int k = 0; k < 4; ++k) {
      if (s >= power[k] && in[1 + k] > 0.0) {
        load[k] = 1.0;
        s -= power[k];
      }
    }
  }
  SendOutputs(false);
}

// in0 release, in1 surplus, in2 nominal power. out0 setpoint in percent,
// out1 assigned power. Param_1 reserve.
void CLogic_GUI_Control_PV_MGR_ANALOG::Step() {
  const double* in = m_rec.ValueIn;
  double* out = m_rec.ValueOut;
  const double d = in[1] - m_rec.Param[1];
  // A surplus that is not a number (a broken value on the bus) would stay
  // in the sum for good: that period assigns nothing more.
  if (std::isfinite(d)) out[1] += d;
  if (out[1] > in[2]) out[1] = in[2];
  if (out[1] < 0.0) out[1] = 0.0;
  out[0] = in[2] > 0.0 ? out[1] / (in[2] / 100.0) : 0.0;
  if (out[0] < 0.0) out[0] = 0.0;
  if (out[0] > 100.0) out[0] = 100.0;
  if (in[0] == 0.0) out[0] = 0.0;
  SendOutputs(false);
}
