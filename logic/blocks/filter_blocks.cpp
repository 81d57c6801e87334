// Telegram filters KNX_IN and KNX_OUT.
#include "logic/blocks/filter_blocks.h"

#include <cstdint>

#include "foundation/eis_codec.h"
#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

int32_t truncated(double v) { return qv::saturate_cast<int32_t>(v); }

// A count that only runs down to 0: a negative one is none (a negative
// start lock would hold the block back for good; a phase below one tick
// lasts one tick all the same).
int32_t not_negative(double v) {
  const int32_t n = truncated(v);
  return n < 0 ? 0 : n;
}

// What a unit holds after v was written to it: the bus carries the value
// in the unit's EIS type, so a 2-byte float reads back a little off.
double as_unit_holds(const EibUnit& unit, double v) {
  if (unit.Eis_Typ == 0) return v;
  uint8_t data[kEisDataSize] = {};
  eis_encode(unit.Eis_Typ, data, v);
  return eis_decode(unit.Eis_Typ, data, unit.Signed);
}

bool same_value(double a, double b) { return a == b || (a != a && b != b); }

}  // namespace

// ---------------------------------------------------------------- KNX_IN

void CLogic_GUI_Control_KNX_IN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  StartLock = not_negative(m_rec.Param[3]);
  PhaseCount = 0;
  Pending = 0;
  PulseState = 0;
  LastIn0 = 0.0;
}

void CLogic_GUI_Control_KNX_IN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_KNX_IN::Send(bool force) {
  if (StartLock == 0) SendOutput(0, force);
}

void CLogic_GUI_Control_KNX_IN::Arm() {
  if (m_rec.Param[4] != 0.0) {
    if (Pending < INT32_MAX) ++Pending;
  } else if (PulseState == 0) {
    Pending = 1;  // a trigger while a pulse runs is lost
  }
}

bool CLogic_GUI_Control_KNX_IN::Edge(bool first, double& value) const {
  const double x = m_rec.ValueIn[0];
  switch (truncated(m_rec.Param[0])) {
    case 0:
      value = x;
      return true;
    case 1:
      value = first ? (x == 0.0 ? 1.0 : 0.0) : x;
      return true;
    case 2:
      value = first ? 1.0 : 0.0;
      return true;
    case 3:
      value = first ? 0.0 : 1.0;
      return true;
    default:
      return false;
  }
}

bool CLogic_GUI_Control_KNX_IN::OnNetvar(TelegramRecord t) {
  // The base decides: a telegram to the lock or another input triggers too,
  // with the current in0.
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;
  const bool counts = t.cmd == CMD_WRITE || (t.cmd == CMD_RESPONSE && m_rec.Param[2] == 0.0);
  if (!counts) return true;
  const double in0 = m_rec.ValueIn[0];
  switch (m_rec.TypLogic) {
    case 0:
      m_rec.ValueOut[0] = in0;
      Send(true);
      break;
    case 1:
      Arm();
      break;
    case 2:
      if (in0 != 0.0) Arm();
      break;
    case 3:
      if (in0 == 0.0) Arm();
      break;
    case 4:
      if (in0 != LastIn0) {
        Arm();
        LastIn0 = in0;
      }
      break;
    default:
      break;
  }
  return true;
}

void CLogic_GUI_Control_KNX_IN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (StartLock > 0) --StartLock;
}

void CLogic_GUI_Control_KNX_IN::OnTimer_100ms() {
  double v;
  switch (PulseState) {
    case 0:
      if (Pending > 0) {
        if (Edge(true, v)) m_rec.ValueOut[0] = v;
        Send(true);
        PhaseCount = not_negative(m_rec.Param[1]);
        PulseState = 1;
      }
      break;
    case 1:
      if (--PhaseCount <= 0) {
        if (Edge(false, v)) m_rec.ValueOut[0] = v;
        Send(true);
        if (Pending > 1) {
          PhaseCount = not_negative(m_rec.Param[1]);
          PulseState = 2;
        } else {
          --Pending;
          PulseState = 0;
        }
      }
      break;
    case 2:
      if (--PhaseCount <= 0) {
        --Pending;
        PulseState = 0;
      }
      break;
    default:
      PulseState = 0;
      break;
  }
}

void CLogic_GUI_Control_KNX_IN::DoVKE() {
  // Telegrams of a typed unit are handled in OnNetvar.
  if (m_rec.EibUnitIn[0].Eis_Typ != 0) return;
  const double in0 = m_rec.ValueIn[0];
  bool trigger = false;
  switch (m_rec.TypLogic) {
    case 0:
      m_rec.ValueOut[0] = in0;
      Send(false);
      return;
    case 1:
    case 4:
      trigger = in0 != LastIn0;
      break;
    case 2:
      trigger = LastIn0 == 0.0 && in0 != 0.0;
      break;
    case 3:
      trigger = LastIn0 != 0.0 && in0 == 0.0;
      break;
    default:
      return;
  }
  LastIn0 = in0;
  if (!trigger) return;
  // Only the first edge: the pulse generator is not armed, a running pulse
  // is lengthened.
  double v;
  if (Edge(true, v)) m_rec.ValueOut[0] = v;
  Send(true);
  PhaseCount = not_negative(m_rec.Param[1]);
}

// ---------------------------------------------------------------- KNX_OUT

void CLogic_GUI_Control_KNX_OUT::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // With the bus check out0 follows what the bus says of its unit.
  m_rec.RereadOutputs = m_rec.Param[2] != 0.0 ? 1 : 0;
  StartLock = not_negative(m_rec.Param[1]);
  LastIn0 = 0.0;
}

void CLogic_GUI_Control_KNX_OUT::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  Emit();
}

bool CLogic_GUI_Control_KNX_OUT::Wanted(double& value) const {
  const double in0 = m_rec.ValueIn[0];
  if (m_rec.Param[0] == 0.0) {
    value = in0;
  } else if (in0 != 0.0) {
    value = m_rec.ValueOutOn;
  } else if (m_rec.Param[3] == 0.0) {
    value = m_rec.ValueOutOff;
  } else {
    return false;
  }
  return true;
}

void CLogic_GUI_Control_KNX_OUT::Emit() {
  double v;
  if (!Wanted(v)) return;
  m_rec.ValueOut[0] = v;
  // Every emit goes out, changed or not.
  if (StartLock == 0) SendOutput(0, true);
}

void CLogic_GUI_Control_KNX_OUT::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  switch (m_rec.TypLogic) {
    case 0:
      if (in0 != LastIn0) Emit();
      break;
    case 1:
      if (LastIn0 == 0.0 && in0 != 0.0) Emit();
      break;
    case 2:
      if (LastIn0 != 0.0 && in0 == 0.0) Emit();
      break;
    case 3:
      // Typed inputs emit on every telegram in OnNetvar.
      if (m_rec.EibUnitIn[0].Eis_Typ == 0) Emit();
      break;
    default:
      break;
  }
  LastIn0 = in0;
}

bool CLogic_GUI_Control_KNX_OUT::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (matched && m_rec.TypLogic == 3 && EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) Emit();
  return matched;
}

void CLogic_GUI_Control_KNX_OUT::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (StartLock > 0) --StartLock;
}

void CLogic_GUI_Control_KNX_OUT::OnTimer_10ms() {
  CLogic_GUI_Control::OnTimer_10ms();
  if (m_rec.Param[2] == 0.0) return;
  // The bus check: write again while the bus shows out0's unit with another
  // value than the one an emit would write, compared as the unit carries
  // it, so neither the on/off values nor a value the unit's type cannot
  // hold exactly make it write without end.
  double v;
  if (!Wanted(v)) return;
  const EibUnit& unit = m_rec.EibUnitOut[0];
  if (!same_value(as_unit_holds(unit, m_rec.ValueOut[0]), as_unit_holds(unit, v))) Emit();
}
