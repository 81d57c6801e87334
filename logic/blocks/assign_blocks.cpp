// Assignment blocks.
#include "logic/blocks/assign_blocks.h"

#include <algorithm>
#include <iterator>

#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

// Every parameter read as a count (start delay, cycle seconds, output count) passes through here.
// Values outside int's range go through qv::saturate_cast rather than a plain cast.
int truncated(double v) { return qv::saturate_cast<int>(v); }

// An assigned value with the output's invert flag: switches (and inputs
// without type) flip between 0 and 1, numbers change sign.
double assigned(double v, const EibUnit& source, int32_t invert) {
  if (invert == 0) return v;
  // Untyped and type-1 sources flip between 0 and 1: an input of 5.0 with invert gives 0.0, and
  // 0.0 gives 1.0. Any other type only changes sign, so 5.0 gives -5.0.
  if (source.Eis_Typ == 0 || source.Eis_Typ == 1) return v == 0.0 ? 1.0 : 0.0;
  return -v;
}

double toggled(double v) { return v == 0.0 ? 1.0 : 0.0; }

bool rising(double last, double x) { return last == 0.0 && x != 0.0; }
bool falling(double last, double x) { return last != 0.0 && x == 0.0; }

// Whether trigger mode `mode` (1, 2 or 4) fires from last to x.
bool edge_fires(int mode, double last, double x) {
  switch (mode) {
    case 1:
      return rising(last, x);
    case 2:
      return falling(last, x);
    case 4:
      return last != x;
    default:
      return false;
  }
}

// This bounds every loop over ValueOut and InvertOutput. A Param_2 of 20 drives kLogicSlots
// outputs, and -3 drives none.
int slot_count(int n) { return std::clamp(n, 0, kLogicSlots); }

}  // namespace

// ---------------------------------------------------------------- ASSIGN_1N, ASSIGN_1_1

void CLogic_GUI_Control_ASSIGN_1N::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  LastIn0 = 0.0;
  // A zero or negative Param_0 means no start delay.
  StartDelay = m_rec.Param[0] > 0.0 ? truncated(m_rec.Param[0]) : 0;
  // A Zykl below 1 leaves EvalCount below 1, so OnTimer_1s never runs a cyclic evaluation.
  EvalCount = truncated(m_rec.Zykl);
  if (IsOneToOne()) {
    OutputCount = 1;
    return;
  }
  // The default N is 8, or 2 for type 57 and 4 for type 58. A non-zero Param_2 overrides it;
  // otherwise the default is written back into Param_2.
  int n = 8;
  if (m_rec.Typ == 57) n = 2;
  if (m_rec.Typ == 58) n = 4;
  if (m_rec.Param[2] != 0.0) {
    n = truncated(m_rec.Param[2]);
  } else {
    m_rec.Param[2] = n;
  }
  OutputCount = slot_count(n);
}

void CLogic_GUI_Control_ASSIGN_1N::Assign() {
  const double x = m_rec.ValueIn[0];
  for (int i = 0; i < OutputCount; ++i) {
    m_rec.ValueOut[i] = assigned(x, m_rec.EibUnitIn[0], m_rec.InvertOutput[i]);
  }
  // During the start delay the outputs still take the new value, but nothing is sent.
  if (StartDelay != 0) return;
  if (IsOneToOne()) {
    SendOutput(0, true);
  } else {
    SendOutputs(true);
  }
}

void CLogic_GUI_Control_ASSIGN_1N::Evaluate() {
  const double x = m_rec.ValueIn[0];
  switch (m_rec.TypLogic) {
    case 0:
      Assign();
      break;
    case 1:
    case 2:
    case 4:
      // Modes 1, 2 and 4 compare in0 with the value seen at the previous evaluation.
      if (edge_fires(m_rec.TypLogic, LastIn0, x)) Assign();
      break;
    case 3:
      if (rising(LastIn0, x)) {
        // 1:1 waits for the start delay; 1:N toggles out loud at once.
        for (int i = 0; i < OutputCount; ++i) {
          m_rec.ValueOut[i] = toggled(m_rec.ValueOut[i]);
          // In 1:N every toggled output is sent at once, even during the delay. In 1:1 the toggle
          // is only stored until the delay ends.
          if (!IsOneToOne() || StartDelay == 0) SendOutput(i, true);
        }
      }
      break;
    // An unknown mode returns before LastIn0 is updated.
    default:
      return;
  }
  // This is updated only after evaluating, so the next edge test sees this value as the previous
  // one.
  LastIn0 = x;
  // A value computed during the delay is not sent later as a change.
  if (IsOneToOne() && StartDelay > 0) m_rec.ValueOutLast[0] = m_rec.ValueOut[0];
}

void CLogic_GUI_Control_ASSIGN_1N::DoVKE() {
  if (m_rec.ValueIn[0] != LastIn0) Evaluate();
}

bool CLogic_GUI_Control_ASSIGN_1N::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // Mode 0 assigns every telegram to in0, an unchanged value too (and a
  // changed one twice: once through DoVKE, once here).
  if (matched && t.cmd != CMD_READ && m_rec.TypLogic == 0 && EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) {
    Evaluate();
  }
  return matched;
}

void CLogic_GUI_Control_ASSIGN_1N::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (StartDelay > 0) --StartDelay;
  // The cycle counts down only once the start delay has ended. With Zykl 3, in0 is evaluated every
  // third second and the count is reloaded.
  if (StartDelay == 0 && EvalCount >= 1) {
    if (--EvalCount < 1) {
      Evaluate();
      EvalCount = truncated(m_rec.Zykl);
    }
  }
}

void CLogic_GUI_Control_ASSIGN_1N::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // With a start delay set, nothing is evaluated here; the delay's end does not evaluate either
  // unless a cycle is set.
  if (StartDelay != 0) return;
  // LastIn0 is 0 here, so an edge mode with a non-zero constant or internal
  // input fires at start.
  if (m_rec.EibUnitIn[0].Eis_Typ == 0 || m_rec.InvertOutput[0] != 0 || (IsOneToOne() && m_rec.TypLogic == 0)) {
    Evaluate();
  }
}

// ---------------------------------------------------------------- ASSIGN_NN

void CLogic_GUI_Control_ASSIGN_NN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // A zero Param_1, or one above kLogicSlots, is replaced by 8 and stored. A negative one remains,
  // and slot_count turns it into 0 pairs.
  if (m_rec.Param[1] == 0.0 || m_rec.Param[1] > kLogicSlots) m_rec.Param[1] = 8;
  PairCount = slot_count(truncated(m_rec.Param[1]));
  std::fill(std::begin(LastIn), std::end(LastIn), 0.0);
  EvalCount = truncated(m_rec.Zykl);
}

void CLogic_GUI_Control_ASSIGN_NN::Assign(int i) {
  m_rec.ValueOut[i] = assigned(m_rec.ValueIn[i], m_rec.EibUnitIn[i], m_rec.InvertOutput[i]);
  SendOutput(i, true);
}

void CLogic_GUI_Control_ASSIGN_NN::DoVKE() {
  const int mode = m_rec.TypLogic;
  // An unknown mode returns before any LastIn is updated.
  if (mode < 0 || mode > 4) return;
  for (int i = 0; i < PairCount; ++i) {
    // Unused inputs are skipped and keep their LastIn.
    if (!InputUsed(i)) continue;
    const double x = m_rec.ValueIn[i];
    switch (mode) {
      case 0:
        // Bus inputs are assigned per telegram in OnNetvar.
        if (m_rec.EibUnitIn[i].Eis_Typ == 0 && LastIn[i] != x) Assign(i);
        break;
      case 3:
        if (rising(LastIn[i], x)) {
          m_rec.ValueOut[i] = toggled(m_rec.ValueOut[i]);
          SendOutput(i, true);
        }
        break;
      default:
        if (edge_fires(mode, LastIn[i], x)) Assign(i);
        break;
    }
    // The input's value is stored after its test, so each pair's edges are judged against its own
    // previous value.
    LastIn[i] = x;
  }
}

bool CLogic_GUI_Control_ASSIGN_NN::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // In mode 0 every pair whose input unit matches the address is assigned, so several pairs can
  // share one telegram.
  if (matched && t.cmd != CMD_READ && m_rec.TypLogic == 0) {
    for (int i = 0; i < PairCount; ++i) {
      if (EibUnit_Match(m_rec.EibUnitIn[i], t.dst_addr)) Assign(i);
    }
  }
  return matched;
}

void CLogic_GUI_Control_ASSIGN_NN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // A Zykl below 1 disables the cycle. In mode 0 the cycle re-assigns only internal inputs whose
  // value changed.
  if (EvalCount > 0 && --EvalCount == 0) {
    DoVKE();
    EvalCount = truncated(m_rec.Zykl);
  }
}

void CLogic_GUI_Control_ASSIGN_NN::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_ASSIGN_NN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // The second call compares against LastIn as set by OnCreate, so an edge already seen at
  // creation does not fire again.
  DoVKE();
}

// ---------------------------------------------------------------- ASSIGN_SR

void CLogic_GUI_Control_ASSIGN_SR::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  LastIn0 = LastIn1 = LastIn2 = 0.0;
}

void CLogic_GUI_Control_ASSIGN_SR::DoVKE() {
  double& out0 = m_rec.ValueOut[0];
  const double set = m_rec.ValueIn[0], reset = m_rec.ValueIn[1], toggle = m_rec.ValueIn[2];
  // In this order, so a reset rising with a set wins.
  if (rising(LastIn0, set)) {
    out0 = m_rec.ValueOutOn;
    SendOutputs(true);
  }
  LastIn0 = set;
  if (rising(LastIn1, reset)) {
    out0 = m_rec.ValueOutOff;
    SendOutputs(true);
  }
  LastIn1 = reset;
  if (rising(LastIn2, toggle)) {
    // Any out0 other than ValueOutOn, including a start value of 0, toggles to ValueOutOn.
    out0 = out0 == m_rec.ValueOutOn ? m_rec.ValueOutOff : m_rec.ValueOutOn;
    SendOutputs(true);
  }
  LastIn2 = toggle;
  SendOutputs(false);
}

void CLogic_GUI_Control_ASSIGN_SR::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // All LastIn values are 0 at this point, so an input already non-zero counts as rising. With set
  // = 1 at start, out0 becomes ValueOutOn.
  DoVKE();
}
