// Logic gates and the debounce block.
#include "logic/blocks/gate_blocks.h"

#include "foundation/saturate.h"
#include "settings/eib_unit.h"

// ---------------------------------------------------------------- gates

void CLogic_GUI_Control_Gate::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // Param_2 holds the input count. A count below 1 takes the type's default and is written back
  // into the record, so the stored configuration shows the count in use; for example, an AND of
  // type 24 with Param_2 = 0 gets 8.
  InputCount = qv::saturate_cast<int>(m_rec.Param[2]);
  if (InputCount < 1) {
    InputCount = DefaultInputCount();
    m_rec.Param[2] = InputCount;
  }
  // This upper clamp is not written back: a Param_2 of 20 stays 20 in the record while only
  // kLogicSlots inputs are read.
  if (InputCount > kLogicSlots) InputCount = kLogicSlots;
}

void CLogic_GUI_Control_Gate::DoVKE() {
  // The previous truth value is kept so that a flip can be told apart from a repeat of the same
  // state.
  const uint8_t old = m_rec.StateByte;
  const uint8_t state = Evaluate() ? 1 : 0;
  m_rec.StateByte = state;
  m_rec.ValueOut[0] = state ? m_rec.ValueOutOn : m_rec.ValueOutOff;
  // A flip goes out on every output, even when the on and off values agree.
  if (state != old) SendOutputs(true);
  // An unforced send always follows, whether the state flipped or not.
  SendOutputs(false);
}

void CLogic_GUI_Control_Gate::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_Gate::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // Evaluated once at start so that StateByte and out0 match the loaded inputs; a StateByte from
  // the record that differs from the result counts as a flip and is sent forced.
  DoVKE();
}

bool CLogic_GUI_Control_AND::Evaluate() const {
  // any stays false when no input is used, so an AND with nothing connected is false. The first
  // used input at 0 ends the loop at once.
  bool any = false;
  for (int i = 0; i < InputCount; ++i) {
    if (!InputUsed(i)) continue;
    any = true;
    if (Input(i) == 0.0) return false;
  }
  return any;
}

int CLogic_GUI_Control_AND::DefaultInputCount() const {
  // Types 3 and 24 are the four- and eight-input variants registered with AND next to 0; every
  // other type gets 2.
  if (m_rec.Typ == 3) return 4;
  if (m_rec.Typ == 24) return 8;
  return 2;
}

bool CLogic_GUI_Control_OR::Evaluate() const {
  for (int i = 0; i < InputCount; ++i) {
    // Unused inputs never count, so an OR with no used input is false.
    if (InputUsed(i) && Input(i) != 0.0) return true;
  }
  return false;
}

int CLogic_GUI_Control_OR::DefaultInputCount() const {
  if (m_rec.Typ == 25) return 4;
  if (m_rec.Typ == 26) return 8;
  return 2;
}

bool CLogic_GUI_Control_XOR::Evaluate() const {
  int ones = 0;
  for (int i = 0; i < InputCount; ++i) {
    if (InputUsed(i) && m_rec.ValueIn[i] != 0.0) ++ones;
  }
  // The result is true for an odd count of nonzero used inputs: with 1, 1, 1 the count is 3 and
  // the result is true; with 1, 1 it is false.
  return (ones % 2) == 1;
}

int CLogic_GUI_Control_XOR::DefaultInputCount() const { return 2; }

// ---------------------------------------------------------------- debounce

double& CLogic_GUI_Control_DIG_ENTPRELLUNG::DebounceTime() {
  double& t = m_rec.ValueIn[1];
  // t refers to in1 itself, so a zero, negative or NaN in1 is replaced by 10 in the record; the
  // negated test also catches NaN.
  if (!(t > 0.0)) t = 10.0;
  return t;
}

void CLogic_GUI_Control_DIG_ENTPRELLUNG::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  DebounceTime();
  DebounceCount = 0;
}

void CLogic_GUI_Control_DIG_ENTPRELLUNG::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_DIG_ENTPRELLUNG::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  LastIn0 = m_rec.ValueIn[0];
  // A full wait starts at start, so out0 takes in0 only after the first quiet period.
  DebounceCount = qv::saturate_cast<int>(DebounceTime());
}

bool CLogic_GUI_Control_DIG_ENTPRELLUNG::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // Every telegram to in0's own address restarts the wait, a repeated value too.
  if (t.cmd != CMD_READ && EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) {
    DebounceCount = qv::saturate_cast<int>(DebounceTime());
  }
  return matched;
}

void CLogic_GUI_Control_DIG_ENTPRELLUNG::OnTimer_10ms() {
  // A value change noticed on the tick restarts the wait just as a telegram does.
  if (m_rec.ValueIn[0] != LastIn0) {
    DebounceCount = qv::saturate_cast<int>(DebounceTime());
    LastIn0 = m_rec.ValueIn[0];
  }
  if (DebounceCount > 0) {
    // Counts down in 10 ms steps. With in1 = 25, the count goes 15, 5, -5, and out0 is set on the
    // third tick, so times round up to whole ticks. After it fires the count stays at or below 0
    // and nothing more happens until the wait restarts.
    DebounceCount -= 10;
    if (DebounceCount <= 0) {
      m_rec.ValueOut[0] = m_rec.ValueIn[0];
      SendOutput(0, true);
    }
  }
}

// The block works only from its telegram handler and its 10 ms tick.
void CLogic_GUI_Control_DIG_ENTPRELLUNG::DoVKE() {}
