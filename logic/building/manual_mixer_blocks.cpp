// Manual mixer and blind-actuator blocks; see manual_mixer_blocks.h.
#include "logic/building/manual_mixer_blocks.h"

#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

int to_int(double v) { return qv::saturate_cast<int>(v); }

}  // namespace

// ---------------------------------------------------------------- MISCHER_MAN
//
// E0 position setpoint %, E1 enable, E2 full running time s (<= 0: 30 s; also
// the run-on of a reference run), E3 / E4 manual open / close buttons. P0
// run-on at the end stops, P1 automatic reference run period, P2 reference
// run after start-up, P3 reference run when E1 turns on. A0 open relay, A1
// close relay, A2 position % (whole), A3 reference run pending.

void CLogic_GUI_Control_MISCHER_MAN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  State = kIdle;
  Ticks = 0;
  Target = 0.0;
  RunTimeMs = 0.0;
  LastStamp = 0;
  Stamped = false;
  PositionPct = 0.0;
  RefPending = GoOpen = GoClose = StopWanted = 0;
  StartStep = 0;
  RefCount = 0;
  LastRunTime = 0.0;
  PrevOpen = PrevClose = PrevEnable = 0.0;
}

void CLogic_GUI_Control_MISCHER_MAN::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_MISCHER_MAN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  RefCount = to_int(m_rec.Param[1]);
  LastRunTime = m_rec.ValueIn[2];
  RefPending = m_rec.Param[2] != 0.0 ? 1 : 0;
  DoVKE();
}

double CLogic_GUI_Control_MISCHER_MAN::Setpoint() const {
  const double e0 = m_rec.ValueIn[0];
  if (!(e0 > 0.0)) return 0.0;
  return e0 > 100.0 ? 100.0 : e0;
}

bool CLogic_GUI_Control_MISCHER_MAN::OnNetvar(TelegramRecord t) {
  const bool mine = CLogic_GUI_Control::OnNetvar(t);
  if (!mine || t.cmd == CMD_READ) return mine;
  const bool idle_enabled = State == kIdle && m_rec.ValueIn[1] != 0.0;
  // A new setpoint telegram restarts a run even when it repeats the target.
  if (idle_enabled && EibUnit_Match_Any(m_rec.EibUnitIn[0], t.dst_addr)) Target = Setpoint() - 1.0;
  // A new running time makes the estimate worthless: reference run.
  if (idle_enabled && EibUnit_Match_Any(m_rec.EibUnitIn[2], t.dst_addr) && m_rec.ValueIn[2] != LastRunTime) {
    RefPending = 1;
    RefCount = to_int(m_rec.Param[1]);
    LastRunTime = m_rec.ValueIn[2];
  }
  return mine;
}

void CLogic_GUI_Control_MISCHER_MAN::DoVKE() {
  const double* in = m_rec.ValueIn;
  const bool enabled = in[1] != 0.0;
  if (State == kIdle && enabled) {
    if (in[3] != 0.0 && PrevOpen == 0.0) GoOpen = 1;
    if (in[3] == 0.0 && PrevOpen != 0.0) StopWanted = 1;
  }
  PrevOpen = in[3];
  if (State == kIdle && enabled) {
    if (in[4] != 0.0 && PrevClose == 0.0) GoClose = 1;
    if (in[4] == 0.0 && PrevClose != 0.0) StopWanted = 1;
  }
  PrevClose = in[4];
  if (!enabled && PrevEnable != 0.0) {
    State = kIdle;
    StopWanted = 1;
    GoClose = GoOpen = RefPending = 0;
  }
  if (enabled && PrevEnable == 0.0) {
    if (m_rec.Param[3] != 0.0) RefPending = 1;
    Target = Setpoint() - 1.0;
  }
  if (!enabled) State = kIdle;
  PrevEnable = in[1];
  SendOutputs(false);
}

void CLogic_GUI_Control_MISCHER_MAN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (RefCount > 0 && --RefCount == 0 && m_rec.ValueIn[1] != 0.0) {
    RefPending = 1;
    RefCount = to_int(m_rec.Param[1]);
  }
}

void CLogic_GUI_Control_MISCHER_MAN::Machine() {
  const double* in = m_rec.ValueIn;
  const double* v = m_rec.ValueOut;
  const bool enabled = in[1] != 0.0;
  const double setpoint = Setpoint();
  switch (State) {
    case kIdle:
      if (RefPending && enabled) {
        Target = 0.0;
        Ticks = 100;
        State = kSettling;
      } else if (Target != setpoint && enabled) {
        Target = setpoint;
        Ticks = 100;
        State = kSettling;
      }
      break;
    case kSettling:  // 1 s; a newer setpoint restarts the wait
      if (Target != setpoint && !RefPending) {
        State = kIdle;
      } else if (Ticks <= 0) {
        StopWanted = 1;
        State = kDirection;
      }
      break;
    case kDirection:
      if (Target < v[2]) GoClose = 1;
      if (Target > v[2]) GoOpen = 1;
      if (RefPending) GoClose = 1;
      if (GoOpen || GoClose) {
        Ticks = 0;
        State = kRunning;
      } else {
        RefPending = 0;
        State = kIdle;
      }
      break;
    case kRunning:
      if (Target == 0.0 || Target == 100.0) {
        // Run on at the end stop; a reference run for a whole running time.
        Ticks = qv::sat_mul(to_int(RefPending ? in[2] : m_rec.Param[0]), 100);
        RefCount = to_int(m_rec.Param[1]);
      } else {
        Ticks = 0;
      }
      if ((v[0] != 0.0 && v[2] >= Target) || (v[1] != 0.0 && v[2] <= Target)) State = kRunOn;
      break;
    case kRunOn:
      if (Ticks <= 0) {
        RefPending = 0;
        StopWanted = 1;
        Ticks = 10;
        State = kPause;
      }
      break;
    case kPause:  // 100 ms
      if (Ticks <= 0) State = kIdle;
      break;
    default:
      State = kIdle;
      break;
  }
}

void CLogic_GUI_Control_MISCHER_MAN::Integrate(double full_ms) {
  double* v = m_rec.ValueOut;
  const bool open = v[0] != 0.0;
  const bool close = v[1] != 0.0;
  // Relay time on the monotonic clock: setting the date moves no valve.
  const int64_t now = List() != nullptr ? List()->Host().Clock().MonotonicMs() : 0;
  if ((open || close) && !Stamped) {
    LastStamp = now;
    Stamped = true;
  }
  if (!open && !close) Stamped = false;
  if (Stamped) {
    const double elapsed = static_cast<double>(now - LastStamp);
    if (open) RunTimeMs += elapsed;
    if (close) RunTimeMs -= elapsed;
    LastStamp = now;
  }
  if (RunTimeMs > full_ms) RunTimeMs = full_ms;
  if (RunTimeMs < 0.0) RunTimeMs = 0.0;
  PositionPct = RunTimeMs / (full_ms / 100.0);
  if (PositionPct > 100.0) PositionPct = 100.0;
  if (PositionPct < 0.0) PositionPct = 0.0;
  v[2] = qv::saturate_cast<int>(PositionPct);
}

void CLogic_GUI_Control_MISCHER_MAN::RelayStarts() {
  // Two ticks: both relays off first, then the new one on. One direction at
  // a time; a wanted close waits until the open start is done.
  uint8_t& go = GoOpen ? GoOpen : GoClose;
  if (!go) return;
  if (StartStep == 0) {
    StopWanted = 1;
    StartStep = 1;
    return;
  }
  const bool open = &go == &GoOpen;
  m_rec.ValueOut[0] = open ? 1.0 : 0.0;
  m_rec.ValueOut[1] = open ? 0.0 : 1.0;
  StartStep = 0;
  go = 0;
  SendOutputs(true);
}

void CLogic_GUI_Control_MISCHER_MAN::OnTimer_10ms() {
  const double e2 = m_rec.ValueIn[2];
  const double full_ms = e2 > 0.0 ? e2 * 1000.0 : 30000.0;
  m_rec.ValueOut[3] = RefPending;
  if (Ticks > 0) --Ticks;
  Machine();
  Integrate(full_ms);
  RelayStarts();
  if (StopWanted) {
    m_rec.ValueOut[0] = m_rec.ValueOut[1] = 0.0;
    SendOutputs(true);
    StopWanted = 0;
  }
  SendOutputs(false);
}

// ---------------------------------------------------------------- MISCHER_JAL_AKT
//
// E0 open command, E1 close command. A0 move direction (1 open, 0 close), A1
// stop (1 once both commands are back at 0; never reset by the block).

void CLogic_GUI_Control_MISCHER_JAL_AKT::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  PrevOpen = PrevClose = 0.0;
}

void CLogic_GUI_Control_MISCHER_JAL_AKT::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_MISCHER_JAL_AKT::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

bool CLogic_GUI_Control_MISCHER_JAL_AKT::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

void CLogic_GUI_Control_MISCHER_JAL_AKT::DoVKE() {
  const double e0 = m_rec.ValueIn[0];
  const double e1 = m_rec.ValueIn[1];
  double* v = m_rec.ValueOut;
  if (e0 != PrevOpen) {
    if (e0 != 0.0) {
      v[0] = 1.0;
      SendOutput(0, true);
    }
    if (e0 == 0.0 && e1 == 0.0) {
      v[1] = 1.0;
      SendOutput(1, true);
    }
  }
  PrevOpen = e0;
  if (e1 != PrevClose) {
    if (e1 != 0.0) {
      v[0] = 0.0;
      SendOutput(0, true);
    }
    if (e0 == 0.0 && e1 == 0.0) {
      v[1] = 1.0;
      SendOutput(1, true);
    }
  }
  PrevClose = e1;
  SendOutputs(false);
}

void CLogic_GUI_Control_MISCHER_JAL_AKT::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  DoVKE();
}
