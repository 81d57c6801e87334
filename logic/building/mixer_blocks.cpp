// Mixing-valve blocks; see mixer_blocks.h.
#include "logic/building/mixer_blocks.h"

#include <cmath>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"
#include "logic/building/duty_pulse.h"

namespace {

int to_int(double v) { return qv::saturate_cast<int>(v); }

int16_t to_int16(double v) { return qv::saturate_cast<int16_t>(v); }

// The position change of one pulse: |y| / 2.55, at least 1 %.
double pulse_step(double y) {
  const double step = std::fabs(y) / 2.55;
  return step < 1.0 ? 1.0 : step;
}

enum Status {
  kStatusLock = 1,
  kStatusProtection = 2,
  kStatusSummer = 4,
  kStatusRoomHot = 8,
  kStatusForced = 16,
  kStatusReturn = 32,
  kStatusReturnForced = 64,
};

enum Mode { kStandby = 2, kEconomy = 3, kProtection = 4 };

}  // namespace

// ---------------------------------------------------------------- MISCHER_SOLL
//
// E0 blocks (A0 = 0), E1 outdoor, E2 / E3 minimum / maximum flow, E4 design
// outdoor temperature. A0 flow setpoint for a 22 degree room, curvature 110.

void CLogic_GUI_Control_MISCHER_SOLL::LoadConfig(const LogicBlockRecord& rec) { CLogic_GUI_Control::LoadConfig(rec); }

void CLogic_GUI_Control_MISCHER_SOLL::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_MISCHER_SOLL::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

void CLogic_GUI_Control_MISCHER_SOLL::DoVKE() {
  const double* in = m_rec.ValueIn;
  m_rec.ValueOut[0] = HeatingCurve(0.0, in[1], 22.0, in[3], in[2], in[4], 110.0, 0.0);
  // The blocking input came with 5.403.
  if (!qv::kRelease5308 && in[0] != 0.0) m_rec.ValueOut[0] = 0.0;
  SendOutputs(false);
}

// ---------------------------------------------------------------- valve engine

CMixerValve::CMixerValve() { PidState_Init(Pid); }

void CMixerValve::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CMixerValve::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

bool CMixerValve::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

// Inputs take effect on the next tick.
void CMixerValve::DoVKE() {}

void CMixerValve::PulsePause(double period, double y) {
  PulseTime = qv::sat_abs(to_int16(period / 255.0 * y));
  if (PulseTime < 1) PulseTime = 1;
  PauseTime = to_int16(period - PulseTime);
  if (PauseTime < 1) PauseTime = 1;
}

void CMixerValve::StartMove(double y, double open_sign, bool limit) {
  if (MoveState == kOpening || MoveState == kClosing) {
    MoveState = kIdle;
    PhaseCount = PauseTime;
    SetRelays(0.0, 0.0);
    return;
  }
  if (y >= 2.0) {
    MoveState = kOpening;
    PhaseCount = PulseTime;
    SetRelays(1.0, 0.0);
    Position += open_sign * pulse_step(y);
    if (limit && Position > 100.0) Position = 100.0;
  } else if (y <= -2.0) {
    MoveState = kClosing;
    PhaseCount = PulseTime;
    SetRelays(0.0, 1.0);
    Position -= open_sign * pulse_step(y);
    if (limit && Position < 0.0) Position = 0.0;
  } else {
    MoveState = kIdle;
    PhaseCount = 1;
    SetRelays(0.0, 0.0);
  }
}

void CMixerValve::EndMove(double y, int wait) {
  if ((MoveState == kOpening && y < 0.0) || (MoveState == kClosing && y > 0.0) || MoveState == kClosingFully) {
    MoveState = kIdle;
    PhaseCount = wait;
    SetRelays(0.0, 0.0);
  }
}

void CMixerValve::CloseFully(double run_time) {
  Position = 0.0;
  if (MoveState != kClosingFully) {
    MoveState = kClosingFully;
    PhaseCount = qv::sat_mul(2, to_int(run_time));
    SetRelays(0.0, 1.0);
  } else if (PhaseCount == 0) {
    SetRelays(0.0, 0.0);
  }
}

void CMixerValve::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Evaluate();
  // Every relay change first switches both relays off; OnTimer_100ms applies
  // the wanted states on the second 100 ms tick after this one.
  double* v = m_rec.ValueOut;
  const double open = WantedOpen();
  const double close = WantedClose();
  if (open != AppliedOpen && InterlockCount == 0) {
    v[0] = v[1] = 0.0;
    SendOutput(0, true);
    SendOutput(1, true);
    InterlockCount = 2;
    AppliedOpen = open;
  }
  if (close != AppliedClose && InterlockCount == 0) {
    v[0] = v[1] = 0.0;
    SendOutput(0, true);
    SendOutput(1, true);
    InterlockCount = 2;
    AppliedClose = close;
  }
  SendOutputs(false);
}

void CMixerValve::OnTimer_100ms() {
  if (InterlockCount <= 0) return;
  if (--InterlockCount == 0) {
    m_rec.ValueOut[0] = WantedOpen();
    m_rec.ValueOut[1] = WantedClose();
    SendOutput(0, true);
    SendOutput(1, true);
  }
}

// ---------------------------------------------------------------- MISCHER_STAND
//
// E0 setpoint, E1 actual value, E2 off (closes the valve fully), E3 swaps
// the relays. P0 run time, P1/P2 gains, P3 step period, P4 pulse period.
// A0/A1 relays, A2 position, A3 released, A4 controller output.

void CLogic_GUI_Control_MISCHER_STAND::Evaluate() {
  const double* p = m_rec.Param;
  const double* in = m_rec.ValueIn;
  double* v = m_rec.ValueOut;
  const double run_time = p[0] <= 0.0 ? 60.0 : p[0];
  const double period = p[4] <= 0.0 ? run_time / 2.0 : p[4];
  const int16_t n = p[3] <= 0.0 ? 1 : to_int16(p[3]);
  const bool swapped = in[3] != 0.0;

  Released = in[2] == 0.0 ? 1 : 0;
  v[3] = Released;
  if (PhaseCount != 0) PhaseCount = qv::sat_sub(PhaseCount, 1);
  Pid.kp = p[1];
  Pid.ki = p[2];
  PidStep(-255, 255, Pid, n, in[1], in[0]);
  const double y = Pid.output;
  v[4] = y;
  PulsePause(period, y);

  if (Released) {
    if (PhaseCount == 0) {
      // Since 5.403 the estimate runs the other way round while the relays
      // are swapped; the limits below apply in either case.
      const double open_sign = (swapped && !qv::kRelease5308) ? -1.0 : 1.0;
      StartMove(y, open_sign, false);
    } else {
      EndMove(y, 3);
    }
  } else {
    CloseFully(run_time);
  }

  if (swapped) {
    if (Position < 0.0) Position = -Position;
    if (Position > 100.0) Position = 100.0;
    // The closing-fully run always drives the close relay.
    OutOpen = MoveState == kClosingFully ? OpenCmd : CloseCmd;
    OutClose = MoveState == kClosingFully ? CloseCmd : OpenCmd;
  } else {
    if (Position < 0.0) Position = 0.0;
    if (Position > 100.0) Position = 100.0;
    OutOpen = OpenCmd;
    OutClose = CloseCmd;
  }
  v[2] = Position;
}

// ---------------------------------------------------------------- heating circuits

void CMixerCircuit::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  HeatOn = 1;
  Released = 1;
}

double CMixerCircuit::RoomSetpoint(int mode, double protect, double summer, double overheat, int& status) {
  const double* in = m_rec.ValueIn;
  const uint8_t* valid = m_rec.ValueInValid;
  if (mode != kProtection) HeatOn = Released = 1;

  double sp;
  switch (mode) {
    case kStandby: sp = in[2]; break;
    case kEconomy: sp = in[3]; break;
    case kProtection: {
      sp = in[3];
      const double t = valid[6] ? in[6] : in[5];
      if (t > protect + 1.0) HeatOn = Released = 0;
      if (t <= protect) {
        HeatOn = Released = 1;
        status |= kStatusProtection;
      }
      break;
    }
    default: sp = in[1]; break;
  }

  const double outdoor = in[5];
  if (summer > 0.0 && outdoor > summer) SummerOff = 1;
  if (outdoor < summer - 1.0 || summer == 0.0) SummerOff = 0;
  if (SummerOff) status |= kStatusSummer;

  if (in[7] != 0.0 || SummerOff) HeatOn = Released = 0;
  if (in[7] != 0.0) status |= kStatusLock;

  if (overheat == 0.0 || !valid[6]) {
    RoomHot = 0;
  } else if (in[6] > sp + overheat) {
    RoomHot = 1;
  } else if (in[6] < sp) {
    RoomHot = 0;
  }
  if (RoomHot) {
    HeatOn = Released = 0;
    status |= kStatusRoomHot;
  }
  return sp;
}

template <class Correct>
void CMixerCircuit::Engine(double x, double w, int16_t n, double kp, double ki, double period, double run_time,
                           Correct correct) {
  if (PhaseCount != 0) PhaseCount = qv::sat_sub(PhaseCount, 1);
  Pid.kp = kp;
  Pid.ki = ki;
  PidStep(-255, 255, Pid, n, x, w);
  const double y = correct(Pid.output);
  Pid.output = y;
  m_rec.ValueOut[4] = y;
  PulsePause(period, y);
  if (Released) {
    if (PhaseCount == 0) {
      StartMove(y, 1.0, true);
    } else {
      EndMove(y, 1);
    }
  } else {
    CloseFully(run_time);
  }
  m_rec.ValueOut[2] = Position;
}

void CMixerCircuit::Evaluate() {
  const double* p = m_rec.Param;
  const double* in = m_rec.ValueIn;
  const uint8_t* valid = m_rec.ValueInValid;
  double* v = m_rec.ValueOut;
  const Layout& l = m_layout;
  const double min_flow = p[1] == 0.0 ? 10.0 : p[1];
  const double max_flow = p[2] == 0.0 ? 45.0 : p[2];
  const double run_time = p[l.run_time] == 0.0 ? 120.0 : p[l.run_time];
  const double kp = p[l.kp] == 0.0 ? 2.0 : p[l.kp];
  const int16_t n = p[l.step] <= 0.0 ? 10 : to_int16(p[l.step]);
  const double period = p[14] <= 0.0 ? run_time / 2.0 : p[14];
  const int mode = to_int(in[0]);
  int status = 0;

  const double sp = RoomSetpoint(mode, p[0], p[l.summer], p[l.overheat], status);
  const double shift = in[l.curve_shift];
  double flow = HeatingCurve(valid[6] ? in[6] : sp, in[5], sp, max_flow + shift, min_flow + shift, p[l.design],
                             p[l.curvature], p[l.gain]);
  AdjustFlow(mode, min_flow, flow, status);
  flow += p[l.offset];
  v[5] = Released ? flow : 0.0;
  v[3] = HeatOn;

  const double x = in[4];
  Engine(x, flow, n, kp, p[l.ki], period, run_time, [&](double y) {
    if (x > flow + l.too_hot && y > 0.0) y = -3.0;
    if (x < flow - 1.0 && y < 0.0) y = l.kick;
    return LimitOutput(y, status);
  });
  Finish(run_time, status);
}

// MISCHER_VL: E0 mode, E1..E3 room setpoints, E4 flow, E5 outdoor, E6 room,
// E7 lock, E8 curve shift. P0 protection threshold, P1/P2 minimum / maximum
// flow, P3 run time, P4 design outdoor, P5 room gain, P6 curvature, P7/P8
// gains, P9 summer cut-off, P10 room overheat margin, P11 flow offset, P13
// step period, P14 pulse period. A5 flow setpoint, A6 position pulse, A7
// phase seconds, A8 status.
CLogic_GUI_Control_MISCHER_VL::CLogic_GUI_Control_MISCHER_VL()
    : CMixerCircuit(Layout{3, 7, 8, 13, 4, 5, 6, 9, 10, 11, 8, 2.0, 4.0}) {}

void CLogic_GUI_Control_MISCHER_VL::AdjustFlow(int mode, double min_flow, double& flow, int& /*status*/) {
  if (mode == kProtection && HeatOn == 1) flow = min_flow;
}

void CLogic_GUI_Control_MISCHER_VL::Finish(double run_time, int status) {
  // A slow pulse whose duty follows the position estimate.
  if (run_time > 0.0) DutyPulse_Step(PosPwmCount, PosPwmOut, run_time, Position);
  if (!Released) PosPwmOut = 0.0;
  double* v = m_rec.ValueOut;
  v[6] = PosPwmOut;
  v[7] = PhaseCount;
  v[8] = status;
}

// MISCHER_RL: as MISCHER_VL, with E8 return temperature, E9 forced mode,
// E10 forced flow setpoint, E11 curve shift. P3/P4 return limit normal /
// forced, P5 run time, P6 design outdoor, P7 room gain, P8 curvature, P9/P10
// gains, P11 summer cut-off, P12 room overheat margin, P13 flow offset, P14
// pulse period, P15 step period. A6 phase seconds, A7 status.
CLogic_GUI_Control_MISCHER_RL::CLogic_GUI_Control_MISCHER_RL()
    : CMixerCircuit(Layout{5, 9, 10, 15, 6, 7, 8, 11, 12, 13, 11, 1.0, 3.0}) {}

void CLogic_GUI_Control_MISCHER_RL::AdjustFlow(int mode, double min_flow, double& flow, int& status) {
  const double* in = m_rec.ValueIn;
  if (mode == kProtection) flow = min_flow;
  // The forced mode overrides the lock and every cut-off.
  m_forced = in[9] > 0.0;
  if (m_forced) {
    flow = in[10];
    HeatOn = Released = 1;
    status |= kStatusForced;
  }
}

// A hot return lets the valve only close or hold.
double CLogic_GUI_Control_MISCHER_RL::LimitOutput(double y, int& status) {
  const double* p = m_rec.Param;
  const double ret = m_rec.ValueIn[8];
  if (!m_rec.ValueInValid[8]) return y;
  if (m_forced) {
    if (ret > p[4]) {
      if (y > 0.0) y = 0.0;
      status |= kStatusReturnForced;
    }
  } else if (ret > p[3]) {
    if (y > 0.0) y = 0.0;
    status |= kStatusReturn;
  }
  return y;
}

void CLogic_GUI_Control_MISCHER_RL::Finish(double /*run_time*/, int status) {
  m_rec.ValueOut[6] = PhaseCount;
  m_rec.ValueOut[7] = status;
}
