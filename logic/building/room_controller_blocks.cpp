// Single-room controllers; see room_controller_blocks.h.
#include "logic/building/room_controller_blocks.h"

#include <cmath>

#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"
#include "settings/eib_unit.h"

namespace {

enum Mode { kComfort = 1, kStandby = 2, kEconomy = 3, kProtection = 4 };

int to_int(double v) { return qv::saturate_cast<int>(v); }

int16_t to_int16(double v) { return qv::saturate_cast<int16_t>(v); }

double finite_or_0(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// ---------------------------------------------------------------- EINZELRR_STAND
//
// E0 mode, E1..E3 setpoints (comfort, standby, economy), E4 room temperature,
// E5 off, E6 direction (non-zero heats). P0 pulse period, P1 hysteresis,
// P2/P3 gains, P4 protection setpoint, P5 direction rule. A0 heating valve,
// A1 cooling valve, A2 demand %, A3 controller output, A4 setpoint.

CLogic_GUI_Control_EINZELRR_STAND::CLogic_GUI_Control_EINZELRR_STAND() { PidState_Init(Pid); }

void CLogic_GUI_Control_EINZELRR_STAND::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  ResendCount = 0;
  if (m_rec.Param[2] <= 0.0) m_rec.Param[2] = 2.0;
  Pid.kp = m_rec.Param[2];
  Pid.ki = m_rec.Param[3];
  Pid.kd = 0.0;
  if (!InputUsed(6)) m_rec.ValueIn[6] = 1.0;
  Percent = 0.0;
  PwmCount = 0;
}

void CLogic_GUI_Control_EINZELRR_STAND::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_EINZELRR_STAND::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// Outputs change on the tick only.
void CLogic_GUI_Control_EINZELRR_STAND::DoVKE() {}

void CLogic_GUI_Control_EINZELRR_STAND::TwoPoint(bool heat, double sp) {
  double* v = m_rec.ValueOut;
  const double x = m_rec.ValueIn[4];
  const double h = m_rec.Param[1];
  if (heat) {
    v[1] = 0.0;
    if (x < sp - h) v[0] = 1.0;
    if (x > sp + h) v[0] = 0.0;
    v[2] = v[3] = v[0] != 0.0 ? 100.0 : 0.0;
  } else {
    v[0] = 0.0;
    if (x > sp + h) v[1] = 1.0;
    if (x < sp - h) v[1] = 0.0;
    v[2] = v[3] = v[1] != 0.0 ? 100.0 : 0.0;
  }
}

void CLogic_GUI_Control_EINZELRR_STAND::PulseWidth(bool heat, double sp) {
  double* v = m_rec.ValueOut;
  const double period = m_rec.Param[0];
  if (period < 1.0 && !m_warned_period) {
    log_printf_at(qv::LogPriority::kWarning,
                  "LOGIC_GUI::EINZELRR_STAND - block %d: pulse period P0 below 1 s, the valve switches every second\n",
                  m_rec.Id);
    m_warned_period = true;
  }
  PidStep(heat ? 0 : -255, heat ? 255 : 0, Pid, 1, m_rec.ValueIn[4], sp);
  const double y = Pid.output;

  int16_t on = qv::sat_abs(to_int16((period / 255.0) * y));
  if (on < 1) on = 1;
  int16_t off = to_int16(period - on);
  if (off < 1) off = 1;

  if (PwmCount > 0) --PwmCount;
  if (PwmCount <= 0) {
    double& valve = heat ? v[0] : v[1];
    double& other = heat ? v[1] : v[0];
    other = 0.0;
    if (valve != 0.0) {
      valve = 0.0;
      PwmCount = off;
    } else if (std::fabs(y) > 2.0) {
      valve = 1.0;
      PwmCount = on;
    } else {
      PwmCount = 5;
    }
  }

  Percent = y / 2.55;
  if (!heat) Percent = std::fabs(Percent);
  if (Percent > 100.0) Percent = 100.0;
  if (Percent < 0.0) Percent = 0.0;
  v[3] = y;
  v[2] = Percent;
}

void CLogic_GUI_Control_EINZELRR_STAND::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Pid.kp = m_rec.Param[2];
  Pid.ki = m_rec.Param[3];
  Pid.kd = 0.0;

  const double* in = m_rec.ValueIn;
  const uint8_t* valid = m_rec.ValueInValid;
  const int mode = to_int(in[0]);
  bool have = true;
  double sp = 0.0;
  switch (mode) {
    case kStandby:
      have = valid[2] != 0;
      sp = in[2];
      break;
    case kEconomy:
      have = valid[3] != 0;
      sp = in[3];
      break;
    case kProtection:
      sp = m_rec.Param[4];
      break;
    default:
      have = valid[1] != 0;
      sp = in[1];
      break;
  }
  // Before 5.403 the direction input alone decides; since then P5 = 0 keeps
  // standby, economy and protection heating whatever it says.
  const bool always_heats = !qv::kRelease5308 && m_rec.Param[5] == 0.0 &&
                            (mode == kStandby || mode == kEconomy || mode == kProtection);
  const bool heat = always_heats || in[6] != 0.0;

  double* v = m_rec.ValueOut;
  if (!have || in[5] != 0.0) {
    v[0] = v[1] = v[2] = v[3] = v[4] = 0.0;
  } else {
    v[4] = sp;
    if (m_rec.TypLogic == 0) {
      TwoPoint(heat, sp);
    } else {
      PulseWidth(heat, sp);
    }
  }

  // The valve of the direction chosen above is the one repeated every
  // minute; the other one goes out whenever it changes, so a change of
  // direction or the off input never leaves a valve open on the bus.
  const int valve = heat ? 0 : 1;
  if (ResendCount > 0) --ResendCount;
  if (ResendCount == 0) {
    SendOutput(valve, true);
    for (int i = 2; i <= 4; ++i) SendOutput(i, true);
    ResendCount = 60;
  }
  SendOutput(valve, false);
  SendOutput(1 - valve, false);
  for (int i = 2; i <= 4; ++i) SendOutput(i, false);
}

// ---------------------------------------------------------------- EINZELRR_KOMFORT
//
// E0 mode, E1..E3 base setpoints, E4 room temperature, E5 setpoint shift,
// E6 protection setpoint, E7 presence, E8 window, E9 / E10 heating / cooling
// lock, E11 cooling value. P0 step period, P1/P2 gains, P3 window invert,
// P4 window delay, P5 hysteresis, P6/P7 monitoring periods. A0/A1 heating
// valve, A2/A3 cooling valve, A4 setpoint, A5/A6 monitoring counts, A7
// controller output, A8 status, A9 mode setpoint, A10 cooling threshold.

namespace {

enum Status { kStatusHeat = 1, kStatusCool = 2, kStatusWindow = 4, kStatusAbsent = 8 };

// The percent divisor of this block, single precision widened to double.
constexpr double kPercentDivisor = static_cast<double>(2.55f);

}  // namespace

// The monitoring counts periods without a telegram from the sensors: the
// values published after a start are no such telegram.
CLogic_GUI_Control_EINZELRR_KOMFORT::CLogic_GUI_Control_EINZELRR_KOMFORT() {
  m_keeps_state = true;
  PidState_Init(Pid);
}

void CLogic_GUI_Control_EINZELRR_KOMFORT::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  double* p = m_rec.Param;
  if (p[1] <= 0.0) p[1] = 2.0;
  if (p[4] == 0.0) p[4] = 2.0;
  TempWatchCount = to_int(p[6]);
  WindowWatchCount = to_int(p[7]);
  StepCount = to_int(p[0]);
  Pid.kp = p[1];
  Pid.ki = p[2];
  Pid.kd = 0.0;
  HeatActive = CoolActive = 0;
  WindowCount = 0;
  WindowOpen = 0;
}

void CLogic_GUI_Control_EINZELRR_KOMFORT::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_EINZELRR_KOMFORT::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

bool CLogic_GUI_Control_EINZELRR_KOMFORT::OnNetvar(TelegramRecord t) {
  const bool mine = CLogic_GUI_Control::OnNetvar(t);
  if (!mine || (t.cmd != CMD_WRITE && t.cmd != CMD_RESPONSE)) return mine;
  // Only the unit's own address restarts the monitoring, not a listen address.
  if (m_rec.Param[6] != 0.0 && EibUnit_Match(m_rec.EibUnitIn[4], t.dst_addr)) TempWatchCount = to_int(m_rec.Param[6]);
  if (m_rec.Param[7] != 0.0 && EibUnit_Match(m_rec.EibUnitIn[8], t.dst_addr)) {
    WindowWatchCount = to_int(m_rec.Param[7]);
  }
  return mine;
}

void CLogic_GUI_Control_EINZELRR_KOMFORT::DoVKE() { SendOutputs(false); }

// One evaluation, every second: the window's delay, the mode the room is
// in, its setpoint, heating or cooling, the controller, then the valves.
void CLogic_GUI_Control_EINZELRR_KOMFORT::Evaluate() {
  double* in = m_rec.ValueIn;
  double* v = m_rec.ValueOut;
  const double* p = m_rec.Param;

  if (in[11] == 0.0) in[11] = in[5];
  Pid.kp = p[1];
  Pid.ki = p[2];
  Pid.kd = 0.0;

  StepWindow();
  int status = 0;
  const int mode = EffectiveMode(status);
  double sp = ModeSetpoint(mode);
  const double x = in[4];
  ChangeOver(x, sp, mode);
  const double y = Control(x, sp, status);
  HeatingValves(x, sp, y);
  CoolingValves(x, sp, y);

  v[4] = sp;
  v[8] = status;
  SendOutputs(false);
}

// Window: open long enough, it turns the room to building protection.
void CLogic_GUI_Control_EINZELRR_KOMFORT::StepWindow() {
  const double* p = m_rec.Param;
  double w = m_rec.ValueIn[8];
  if (p[3] != 0.0) w = w != 0.0 ? 0.0 : 1.0;
  if (w != 0.0) {
    if (WindowCount == 0 && !WindowOpen) WindowCount = to_int(p[4]);
    if (WindowCount > 0) {
      --WindowCount;
      if (WindowCount == 0) WindowOpen = 1;
    }
  } else {
    WindowOpen = 0;
    WindowCount = 0;
  }
}

// The mode input, unless the open window protects the building or nobody
// is present for comfort.
int CLogic_GUI_Control_EINZELRR_KOMFORT::EffectiveMode(int& status) {
  const double* in = m_rec.ValueIn;
  int mode;
  if (WindowOpen) {
    CoolActive = 0;
    mode = kProtection;
    status |= kStatusWindow;
  } else {
    mode = to_int(in[0]);
  }
  if (in[7] == 0.0 && mode == kComfort) {
    mode = kStandby;
    status |= kStatusAbsent;
  }
  return mode;
}

// The setpoint keeps its fraction (21.5 regulates to 21.5); only the
// mode is a whole number. A value that is no number counts as 0. Only
// comfort cools.
double CLogic_GUI_Control_EINZELRR_KOMFORT::ModeSetpoint(int mode) {
  const double* in = m_rec.ValueIn;
  double sp;
  switch (mode) {
    case kComfort:
      sp = finite_or_0(in[1] + in[5]);
      break;
    case kStandby:
      sp = finite_or_0(in[2] + in[5]);
      break;
    case kEconomy:
      sp = finite_or_0(in[3]);
      break;
    case kProtection:
      sp = finite_or_0(in[6]);
      break;
    default:
      sp = finite_or_0(in[1]);
      break;
  }
  if (mode == kStandby || mode == kEconomy || mode == kProtection) CoolActive = 0;
  m_rec.ValueOut[9] = sp;
  return sp;
}

// Heating below the setpoint, cooling in comfort above the cooling
// threshold (A10), each unless locked or the window is open.
void CLogic_GUI_Control_EINZELRR_KOMFORT::ChangeOver(double x, double sp, int mode) {
  const double* in = m_rec.ValueIn;
  double* v = m_rec.ValueOut;
  const double* p = m_rec.Param;
  if (in[9] == 0.0 && !WindowOpen && x < v[9]) {
    CoolActive = 0;
    HeatActive = 1;
  }
  if (in[9] != 0.0) HeatActive = 0;

  v[10] = in[11];
  if (sp >= v[10] + 2.0 * p[5]) v[10] = sp + 2.0 * p[5];

  if (x > v[10] && in[10] == 0.0 && !WindowOpen && mode == kComfort) {
    CoolActive = 1;
    HeatActive = 0;
  }
  if (in[10] != 0.0) CoolActive = 0;
}

// The controller's output (A7) for the active direction; cooling works to
// the comfort setpoint plus the cooling value, which sp becomes.
double CLogic_GUI_Control_EINZELRR_KOMFORT::Control(double x, double& sp, int& status) {
  const double* in = m_rec.ValueIn;
  const int16_t n = to_int16(m_rec.Param[0]);
  const bool incremental = m_rec.TypLogic == 1;
  if (HeatActive) {
    PidStep(incremental ? -255 : 0, 255, Pid, n, x, sp);
    if (!incremental && x >= sp + 1.0) Pid.output = 0.0;
    status |= kStatusHeat;
  }
  if (CoolActive) {
    sp = in[1] + in[11];
    PidStep(-255, incremental ? 255 : 0, Pid, n, x, sp);
    if (x <= sp - 1.0) Pid.output = 0.0;
    status |= kStatusCool;
  }
  if (!HeatActive && !CoolActive) Pid.output = 0.0;
  m_rec.ValueOut[7] = Pid.output;
  return Pid.output;
}

// A0/A1 in the output style of the block type: continuous, incremental
// steps every P0 seconds, or two-point with hysteresis.
void CLogic_GUI_Control_EINZELRR_KOMFORT::HeatingValves(double x, double sp, double y) {
  double* v = m_rec.ValueOut;
  const double* p = m_rec.Param;
  if (!HeatActive) {
    v[0] = v[1] = 0.0;
    return;
  }
  v[2] = v[3] = 0.0;
  switch (m_rec.TypLogic) {
    case 0:
      v[0] = y != 0.0 ? y / kPercentDivisor : 0.0;
      v[1] = v[0];
      break;
    case 1:
      if (StepCount <= 0) {
        v[0] += y / kPercentDivisor;
        if (v[0] < 0.0) v[0] = 0.0;
        if (v[0] > 100.0) v[0] = 100.0;
        v[1] = v[0];
        StepCount = to_int(p[0]);
      }
      break;
    case 2:
      if (x < sp - p[5]) v[0] = v[1] = 100.0;
      if (x > sp + p[5]) v[0] = v[1] = 0.0;
      break;
    default:
      break;
  }
}

// A2/A3 in the same styles.
void CLogic_GUI_Control_EINZELRR_KOMFORT::CoolingValves(double x, double sp, double y) {
  double* v = m_rec.ValueOut;
  const double* p = m_rec.Param;
  if (!CoolActive) {
    v[2] = v[3] = 0.0;
    return;
  }
  v[0] = v[1] = 0.0;
  switch (m_rec.TypLogic) {
    case 0:
      v[2] = y < 0.0 ? std::fabs(y / kPercentDivisor) : 0.0;
      v[3] = v[2];
      break;
    case 1:
      v[2] = std::fabs(v[2] + std::fabs(y) / kPercentDivisor);
      if (v[2] > 100.0) v[2] = 100.0;
      v[3] = v[2];
      break;
    case 2:
      if (x > sp + p[5]) v[2] = v[3] = 100.0;
      if (x < sp - p[5]) v[2] = v[3] = 0.0;
      break;
    default:
      break;
  }
}

void CLogic_GUI_Control_EINZELRR_KOMFORT::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Evaluate();

  // Input monitoring: one count per period without a telegram.
  const double* p = m_rec.Param;
  double* v = m_rec.ValueOut;
  if (p[6] != 0.0 && TempWatchCount > 0 && --TempWatchCount == 0) {
    v[5] += 1.0;
    TempWatchCount = to_int(p[6]);
  }
  if (p[7] != 0.0 && WindowWatchCount > 0 && --WindowWatchCount == 0) {
    v[6] += 1.0;
    WindowWatchCount = to_int(p[7]);
  }
  if (StepCount > 0) --StepCount;
  SendOutputs(false);
}
