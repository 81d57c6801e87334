// Comparators.
#include "logic/blocks/compare_blocks.h"

// ---------------------------------------------------------------- CMP_0, CMP_1, CMP_2

void CLogic_GUI_Control_Compare::DoVKE() {
  const uint8_t old = m_rec.StateByte;
  uint8_t state = old;
  Relation(state);
  m_rec.StateByte = state;
  if (state != 0) {
    m_rec.ValueOut[0] = m_rec.ValueOutOn;
  } else {
    // Without an off value out0 keeps its value and nothing is sent.
    if (m_rec.UseValueOutOff == 0) return;
    m_rec.ValueOut[0] = m_rec.ValueOutOff;
  }
  // A flip goes out even when the on and off values agree.
  if (state != old) SendOutputs(true);
  SendOutputs(false);
}

void CLogic_GUI_Control_Compare::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

namespace {

// Sets the state when `on` holds, then clears it when `off` holds: with
// both the off test wins.
void set_reset(uint8_t& state, bool on, bool off) {
  if (on) state = 1;
  if (off) state = 0;
}

}  // namespace

void CLogic_GUI_Control_CMP_0::Relation(uint8_t& state) const {
  const double x = m_rec.ValueIn[0], y = m_rec.ValueIn[1], h = m_rec.Param[0];
  switch (m_rec.TypLogic) {
    case 0:
      state = x == y;
      break;
    case 1:
      set_reset(state, x >= y + h, x < y - h);
      break;
    case 2:
      set_reset(state, x > y + h, x <= y - h);
      break;
    case 3:
      set_reset(state, x <= y - h, x > y + h);
      break;
    case 4:
      set_reset(state, x < y - h, x >= y + h);
      break;
    case 5:
      state = x != y;
      break;
    default:
      break;
  }
}

void CLogic_GUI_Control_CMP_1::Relation(uint8_t& state) const {
  const double* in = m_rec.ValueIn;
  const double a = in[0] + in[1], b = in[2] + in[3];
  switch (m_rec.TypLogic) {
    case 0:
      state = a == b;
      break;
    case 1:
      state = a >= b;
      break;
    case 2:
      state = a > b;
      break;
    case 3:
      state = a <= b;
      break;
    case 4:
      state = a < b;
      break;
    case 5:
      set_reset(state, in[0] < in[1], in[2] > in[3]);
      break;
    case 6:
      state = in[0] > in[1] && in[2] < in[3];
      break;
    case 7:
      state = in[0] > in[1] && in[2] > in[3];
      break;
    case 8:
      state = in[0] > in[1] || in[2] > in[3];
      break;
    case 9:
      state = in[0] < in[1] || in[2] < in[3];
      break;
    case 10:
      state = in[0] > in[1] || in[2] < in[3];
      break;
    case 11:
      set_reset(state, in[0] > in[1], in[2] < in[3]);
      break;
    default:
      break;
  }
}

void CLogic_GUI_Control_CMP_2::Relation(uint8_t& state) const {
  const double* in = m_rec.ValueIn;
  const double a = in[0] + in[1], b = in[2] + in[3], c = in[4] + in[5], d = in[6] + in[7];
  switch (m_rec.TypLogic) {
    case 0:
      set_reset(state, a < b, c > d);
      break;
    case 1:
      set_reset(state, a > b, c < d);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- CMP_WIN

void CLogic_GUI_Control_CMP_WIN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  Band = kNoBand;
  LastBand = -1;
  Step = 0;
}

void CLogic_GUI_Control_CMP_WIN::DoVKE() {
  const double v = m_rec.ValueIn[0] + m_rec.Param[9];
  const double h = m_rec.Param[10];
  const double* p = m_rec.Param;
  Band = kNoBand;
  for (int b = 0; b < 7; ++b) {
    if (p[b] + h <= v && v < p[b + 1] - h) {
      Band = b;
      break;
    }
  }
  if (Band == kNoBand && v >= p[7] + h) Band = 7;
  // No band: below the first limit or inside a hysteresis gap.
  if (Band == kNoBand) {
    for (int i = 0; i < 8; ++i) m_rec.ValueOut[i] = m_rec.ValueOutOff;
  }
}

void CLogic_GUI_Control_CMP_WIN::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // A band change switches all outputs off in one second and the new band's
  // on in the next; changes during the sequence are taken up after it.
  if (Band != LastBand && Step == 0) {
    Step = 1;
    LastBand = Band;
  }
  switch (Step) {
    case 0:
      if (Band < kNoBand) {
        m_rec.ValueOut[Band] = m_rec.ValueOutOn;
      } else {
        for (int i = 0; i < 8; ++i) m_rec.ValueOut[i] = m_rec.ValueOutOff;
      }
      break;
    case 1:
      for (int i = 0; i < 8; ++i) m_rec.ValueOut[i] = m_rec.ValueOutOff;
      SendOutputs(true);
      Step = 2;
      break;
    case 2:
      if (Band < kNoBand) {
        m_rec.ValueOut[Band] = m_rec.ValueOutOn;
        SendOutput(Band, true);
      }
      Step = 3;
      break;
    default:
      Step = 0;
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_CMP_WIN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- limit switches

void CLogic_GUI_Control_CMP_GRENZWERT_EIN::DoVKE() {
  const double x = m_rec.ValueIn[0];
  const bool enabled = m_rec.ValueIn[3] != 0.0;
  // Between the limits out0 holds; when both tests hold, off wins.
  if (enabled && SwitchesOn(x, m_rec.ValueIn[1])) m_rec.ValueOut[0] = m_rec.ValueOutOn;
  if (!enabled || SwitchesOff(x, m_rec.ValueIn[2])) m_rec.ValueOut[0] = m_rec.ValueOutOff;
  SendOutputs(false);
}

void CLogic_GUI_Control_CMP_GRENZWERT_EIN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}
