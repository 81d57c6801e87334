// Scheme block: selection, ticks, telegram hooks and the heat-source
// schemes 1, 2 and 5; see scheme_block.h. The pump and ramp schemes are in
// scheme_pump_ramp.cpp, the solar and distribution schemes in
// scheme_solar.cpp.
#include "logic/building/scheme_block.h"

#include <algorithm>
#include <cstring>

#include "foundation/eis_codec.h"
#include "foundation/release.h"
#include "settings/eib_unit.h"

CLogic_GUI_Control_SCHEMA::CLogic_GUI_Control_SCHEMA() {
  for (PidState& p : Pid) PidState_Init(p);
}

void CLogic_GUI_Control_SCHEMA::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  for (PidState& p : Pid) {
    p.kp = 2.0;
    p.ki = 1.0;
    p.kd = 0.0;
  }
}

bool CLogic_GUI_Control_SCHEMA::OnNetvar(TelegramRecord t) {
  // The hook's own base pass stores the value first; the second pass below
  // then evaluates again, which sends at once what the hook changed.
  switch (m_rec.TypLogic) {
    case 3:
      Hook3(t);
      break;
    case 4:
      Hook4(t);
      break;
    case 5:
      Hook5(t);
      break;
    default:
      break;
  }
  return CLogic_GUI_Control::OnNetvar(t);
}

void CLogic_GUI_Control_SCHEMA::DoVKE() { SendOutputs(false); }

void CLogic_GUI_Control_SCHEMA::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // Scheme 12 clears its pumps while the block is inactive; every other
  // scheme then rests.
  if (m_rec.Active != 0 || m_rec.TypLogic == 12) {
    switch (m_rec.TypLogic) {
      case 1:
        Scheme1();
        break;
      case 2:
        Scheme2();
        break;
      case 3:
        Scheme3();
        break;
      case 4:
        Scheme4();
        break;
      case 5:
        Scheme5(true);
        break;
      case 11:
        Scheme11();
        break;
      case 12:
        Scheme12();
        break;
      case 13:
        Scheme13();
        break;
      case 14:
        Scheme14();
        break;
      case 15:
        Scheme15();
        break;
      case 16:
        Scheme16();
        break;
      case 17:
        Scheme17();
        break;
      case 18:
        Scheme18();
        break;
      default:
        break;  // 6 .. 10, 19 .. 30 and anything else: no scheme
    }
  }
  SendOutputs(false);
}

bool CLogic_GUI_Control_SCHEMA::SwitchingOutput(int k) const { return m_rec.EibUnitOut[k].Eis_Typ == EIS_1; }

bool CLogic_GUI_Control_SCHEMA::PumpOutput(int k, double s, int c, int16_t n, double x, double w) {
  if (SwitchingOutput(k)) {
    A[k] = s;
    return false;
  }
  if (s == 0.0) {
    A[k] = 0.0;
    return false;
  }
  PidStep(30, 255, Pid[c], n, x, w);
  A[k] = Pid[c].output;
  return true;
}

// ---------------------------------------------------------------- hooks

void CLogic_GUI_Control_SCHEMA::Hook3(const TelegramRecord& t) {
  const bool concerned = CLogic_GUI_Control::OnNetvar(t);
  // The request is E3, as in the scheme's own step: a telegram restarts the
  // run-on only while a request stands, so the pump stops once it ends.
  if (!concerned || m_rec.Active == 0 || E[3] == 0.0) return;
  S[0] = std::max(P[2], 1.0);
  if (A[1] == 0.0) {
    A[1] = 1.0;
    SendOutputs(true);
  }
}

void CLogic_GUI_Control_SCHEMA::Hook4(const TelegramRecord& t) {
  CLogic_GUI_Control::OnNetvar(t);
  if ((t.cmd != CMD_WRITE && t.cmd != CMD_RESPONSE) || m_rec.Active == 0) return;
  // The program's value, countdown and phase can be set or restored from the
  // bus: every output whose unit carries the destination takes the value.
  for (int i = 0; i < kLogicSlots; ++i) {
    if (!EibUnit_Match_Any(m_rec.EibUnitOut[i], t.dst_addr)) continue;
    A[i] = m_rec.Take(LogicOutSlot(i), t);
  }
}

void CLogic_GUI_Control_SCHEMA::Hook5(const TelegramRecord& t) {
  CLogic_GUI_Control::OnNetvar(t);
  // A read carries no value and changes nothing.
  if ((t.cmd != CMD_WRITE && t.cmd != CMD_RESPONSE) || m_rec.Active == 0) return;
  if (EibUnit_Match_Any(m_rec.EibUnitIn[5], t.dst_addr)) Scheme5(false);
}

// ---------------------------------------------------------------- heat sources

double CLogic_GUI_Control_SCHEMA::ChargeAndDemand(int storage_lock, double charge_below, int heating_lock) {
  if (E[storage_lock] == 0.0 && E[3] > 0.0) {
    if (E[1] < charge_below) S[1] = 1.0;
    if (E[1] >= E[3]) S[1] = 0.0;
  } else {
    S[1] = 0.0;
  }
  if (S[1] != 0.0) return E[3] + P[4];
  return (E[2] == 0.0 || E[heating_lock] != 0.0) ? 0.0 : E[2] + P[0];
}

double CLogic_GUI_Control_SCHEMA::SourceRequest(double h, bool tick) {
  const double hysteresis = P[7] <= 0.0 ? 2.0 : P[7];
  if (h > 0.0) {
    if (h < P[9]) h = P[9];
    if (E[0] < h - hysteresis) {
      if (S[0] == 0.0) S[2] = P[2];
      if (S[3] == 0.0) S[0] = 1.0;
    }
    if (E[0] > h + P[8]) S[0] = 0.0;
  } else {
    S[0] = 0.0;
  }
  if (S[0] != 0.0) {
    A[0] = 1.0;
  } else if (S[2] <= 0.0) {
    A[0] = 0.0;  // only once the minimum run time is over
  }
  // Minimum run and pause times are seconds of the tick; an extra pass for a
  // telegram must not shorten them.
  if (tick) {
    if (S[2] >= 1.0) S[2] -= 1.0;
    if (S[3] > 0.0) S[3] -= 1.0;
  }
  if (A[0] != 0.0) S[3] = P[1];  // the pause counts from the stop
  return h;
}

// Scheme 1: E0 source, E1 storage, E2 heating demand, E3 storage setpoint,
// E4 storage lock, E5 heating lock. S0 source request, S1 charging, S2 run
// time left, S3 pause left.
void CLogic_GUI_Control_SCHEMA::Scheme1() {
  double h = ChargeAndDemand(4, OrDefault(P[3], 40.0), 5);
  if (P[6] > 0.0 && h > P[6]) h = P[6];

  h = SourceRequest(h, true);

  A[2] = std::min(255.0 / OrDefault(P[5], 80.0) * h, 255.0);
  A[3] = h;
  A[1] = S[1];
  A[4] = S[2];
  A[5] = S[3];
}

// Scheme 5: scheme 1 with a second heat supply E4 (enabled by E5), the
// storage lock on E6, the heating lock on E7 and charging from E3 - P3.
void CLogic_GUI_Control_SCHEMA::Scheme5(bool tick) {
  double h = ChargeAndDemand(6, E[3] - OrDefault(P[3], 10.0), 7);
  if (E[5] != 0.0 && E[1] < E[4]) A[6] = 1.0;
  if (A[6] != 0.0) {
    if (E[1] > E[4]) {
      A[6] = 0.0;
    } else {
      h = E[4] + P[4];
    }
  }
  if (P[6] > 0.0 && h > P[6]) h = P[6];

  h = SourceRequest(h, tick);

  A[2] = 255.0 / OrDefault(P[5], 80.0) * h;
  A[3] = h;
  A[1] = (A[6] != 0.0 || S[1] != 0.0) ? 1.0 : 0.0;
  A[4] = S[2];
  A[5] = S[3];
}

// Scheme 2: E0 first temperature (setpoint E3), E1 second temperature
// (setpoint E4), E2 off, E5 reference. S0 A0 of the previous pass, S1 run
// time left, S2 pause left.
void CLogic_GUI_Control_SCHEMA::Scheme2() {
  const double set1 = OrDefault(E[3], 55.0);
  const double set2 = OrDefault(E[4], 45.0);
  // The hysteresis came with 5.403; before it the source switched at the
  // setpoints, and off as soon as the second temperature was reached.
  const double hyst = qv::kRelease5308 ? 0.0 : P[0];
  const bool satisfied = qv::kRelease5308 ? E[1] >= set2 : (E[1] >= set2 + hyst && E[0] >= set1 + hyst);

  if (E[2] != 0.0 || satisfied) {
    A[0] = A[1] = A[2] = A[3] = 0.0;
    S[1] = S[2] = 0.0;
    return;
  }
  if (E[0] <= set1 - hyst && S[2] == 0.0) {
    A[0] = 1.0;
    A[1] = set2 + P[3];
  }
  if (S[0] == 0.0 && A[0] == 1.0) S[1] = P[2];
  S[0] = A[0];
  if (S[1] > 0.0 && A[0] != 0.0) {
    S[1] -= 1.0;
    A[3] = S[1];
    if (S[1] <= 0.0) {
      S[2] = P[2];
      A[0] = A[1] = A[2] = 0.0;
    }
  }
  if (S[2] > 0.0) {
    S[2] -= 1.0;
    A[3] = S[2];
    A[0] = A[1] = A[2] = 0.0;
  }
  if (A[0] > 0.0) {
    if (m_rec.ValueInValid[5] == 0) {
      A[2] = 1.0;
    } else if (E[5] > E[1] + P[3]) {
      A[2] = 1.0;
    } else if (E[5] < E[1] + P[3] / 2.0) {
      A[2] = 0.0;
    }
  } else {
    A[2] = 0.0;
  }
}
