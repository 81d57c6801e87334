// PID, band and PWM blocks; see pid_pwm_blocks.h.
#include "logic/building/pid_pwm_blocks.h"

#include <cmath>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/building/duty_pulse.h"

namespace {

int to_int(double v) { return qv::saturate_cast<int>(v); }

int16_t to_int16(double v) { return qv::saturate_cast<int16_t>(v); }

void limit_percent(double& v) {
  if (v > 100.0) v = 100.0;
  if (v < 0.0) v = 0.0;
}

}  // namespace

// ---------------------------------------------------------------- PID
//
// E0 setpoint, E1 actual value, E2 off. P0 step period, P1..P3 gains, P4/P5
// output limits, P6 pulse period, P7 incremental. A0 controller output, A1
// percentage, A2 pulse output.

CLogic_GUI_Control_PID::CLogic_GUI_Control_PID() { PidState_Init(Pid); }

void CLogic_GUI_Control_PID::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  Pid.kp = m_rec.Param[1];
  Pid.ki = m_rec.Param[2];
  Pid.kd = m_rec.Param[3];
}

void CLogic_GUI_Control_PID::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_PID::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

bool CLogic_GUI_Control_PID::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

// Inputs take effect on the next tick.
void CLogic_GUI_Control_PID::DoVKE() {}

void CLogic_GUI_Control_PID::Evaluate() {
  const double* p = m_rec.Param;
  const double* in = m_rec.ValueIn;
  double* v = m_rec.ValueOut;
  Pid.kp = p[1];
  Pid.ki = p[2];
  Pid.kd = p[3];

  if (in[2] != 0.0) {
    v[0] = v[1] = v[2] = 0.0;
    Percent = 0.0;
    return;
  }

  PidStep(to_int16(p[4]), to_int16(p[5]), Pid, to_int16(p[0]), in[1], in[0]);
  const double y = Pid.output;
  const double span = p[5] - p[4];

  if (p[7] == 0.0) {
    Percent = span > 0.0 ? y / (span / 100.0) : 0.0;
    if (!qv::kRelease5308) limit_percent(Percent);
  } else {
    if (StepCount > 0) --StepCount;
    if (StepCount == 0) {
      double g = span > 0.0 ? std::fabs(y) / (span / 100.0) : 0.0;
      if (g < 0.1) g = 0.1;
      if (y < 0.0) Percent -= g;
      if (y > 0.0) Percent += g;
      limit_percent(Percent);
      StepCount = to_int(p[0]);
    }
  }

  DutyPulse_Step(PwmCount, PwmState, p[6] < 1.0 ? 1.0 : p[6], Percent);

  v[0] = y;
  v[1] = Percent;
  v[2] = PwmState;
}

void CLogic_GUI_Control_PID::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Evaluate();
  SendOutputs(false);
}

// ---------------------------------------------------------------- RAUMF
//
// a = E0 + E1 falls into band 1 (P0 <= a < P2), 2 (P2 <= a < P4) or 3
// (a >= P4), each with its offset P1, P3, P5; outside all bands E2 is the
// band number reported.

void CLogic_GUI_Control_RAUMF::LoadConfig(const LogicBlockRecord& rec) { CLogic_GUI_Control::LoadConfig(rec); }

void CLogic_GUI_Control_RAUMF::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_RAUMF::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

bool CLogic_GUI_Control_RAUMF::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

void CLogic_GUI_Control_RAUMF::DoVKE() {
  const double* p = m_rec.Param;
  const double* in = m_rec.ValueIn;
  double* v = m_rec.ValueOut;
  const double a = in[0] + in[1];
  if (p[0] <= a && a < p[2]) {
    v[0] = a - p[1];
    v[1] = 1.0;
    v[2] = 1.0;
  } else if (p[2] <= a && a < p[4]) {
    v[0] = a - p[3];
    v[1] = 3.0;
    v[2] = 1.0;
  } else if (a >= p[4]) {
    v[0] = a - p[5];
    v[1] = 4.0;
    v[2] = 1.0;
  } else {
    v[0] = a;
    v[1] = in[2];
    v[2] = 0.0;
  }
  SendOutputs(false);
}

// ---------------------------------------------------------------- PWM
//
// E0 value, E1 cycle time (0: 10 s), E2 minimum value, E3 full scale (0:
// 255). A0 pulse output, A1 seconds left in the phase.

void CLogic_GUI_Control_PWM::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  PwmCount = 0;
  PwmOn = 1;  // so the first tick begins with an off phase
}

void CLogic_GUI_Control_PWM::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_PWM::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

bool CLogic_GUI_Control_PWM::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

// Inputs take effect on the next tick.
void CLogic_GUI_Control_PWM::DoVKE() {}

void CLogic_GUI_Control_PWM::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  const double* in = m_rec.ValueIn;
  double* out = m_rec.ValueOut;
  const double cycle = in[1] == 0.0 ? 10.0 : in[1];
  const double full = in[3] == 0.0 ? 255.0 : in[3];
  double v = in[0];
  if (v < in[2]) v = in[2];
  if (v > full) v = full;

  double on = cycle / full * v;
  if (on < 0.0) on = 1.0;
  double off = cycle - on;
  if (off < 0.0) off = 1.0;

  if (PwmCount > 0) --PwmCount;
  if (PwmCount == 0) {
    if (PwmOn) {
      PwmCount = to_int(off);
      PwmOn = 0;
    } else {
      PwmCount = to_int(on);
      PwmOn = 1;
    }
  }

  out[0] = PwmOn ? 1.0 : 0.0;
  if (in[0] >= full) out[0] = 1.0;
  if (in[0] <= 0.0) out[0] = 0.0;
  out[1] = PwmCount;
  SendOutputs(false);
}
