// Input and output selectors.
#include "logic/blocks/selector_blocks.h"

#include "foundation/release.h"
#include "foundation/saturate.h"

namespace {

// in0 as an index; beyond the int range it selects nothing anyway.
long long index_of(double v) { return qv::saturate_cast<int>(v); }

// A change between zero and non-zero.
bool flipped(double last, double x) { return (last == 0.0) != (x == 0.0); }

}  // namespace

void CLogic_GUI_Control_SelectorBy0::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  LastIn0 = m_rec.ValueIn[0];
}

// ---------------------------------------------------------------- EWS_ZF

void CLogic_GUI_Control_EWS_ZF::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  const bool flip = flipped(LastIn0, in0);
  // A switch re-sends the selected value even when it equals the old one;
  // an empty selected slot sets out0 without sending it.
  const int selected = in0 == 0.0 ? 1 : 2;
  m_rec.ValueOut[0] = m_rec.ValueIn[selected];
  if (InputUsed(selected)) SendOutput(0, flip);
  LastIn0 = in0;
}

void CLogic_GUI_Control_EWS_ZF::OnCreate() {
  CLogic_GUI_Control_SelectorBy0::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_EWS_ZF::OnPostCreate() {
  CLogic_GUI_Control_SelectorBy0::OnPostCreate();
  DoVKE();
  SendOutputs(false);
}

// ---------------------------------------------------------------- EWS_MF

void CLogic_GUI_Control_EWS_MF::DoVKE() {
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  const double old0 = out0, old1 = out1;
  // TypLogic 0 (and every mode at release 5.308) keeps out0 when no pair is
  // enabled; the other modes let it fall to 0.
  if (!qv::kRelease5308 && m_rec.TypLogic != 0) out0 = 0.0;
  out1 = 0.0;
  // The highest enabled pair wins.
  for (int pair = 3; pair >= 0; --pair) {
    if (m_rec.ValueIn[2 * pair] != 0.0) {
      out0 = m_rec.ValueIn[2 * pair + 1];
      out1 = 1.0;
      break;
    }
  }
  if (out0 != old0 || out1 != old1) SendOutput(0, true);
  SendOutputs(false);
}

void CLogic_GUI_Control_EWS_MF::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_EWS_MF::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
  SendOutputs(false);
}

// ---------------------------------------------------------------- EWS_AW

void CLogic_GUI_Control_EWS_AW::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  const double old = m_rec.ValueOut[0];
  const long long k = index_of(in0);
  // TypLogic 0 selects in1 .. in7 by 1 .. 7, the other modes by 0 .. 6.
  const long long slot = m_rec.TypLogic == 0 ? k : k + 1;
  if (slot >= 1 && slot <= 7) m_rec.ValueOut[0] = m_rec.ValueIn[slot];
  SendOutput(0, m_rec.ValueOut[0] != old || in0 != LastIn0);
  LastIn0 = in0;
  SendOutputs(false);
}

void CLogic_GUI_Control_EWS_AW::OnCreate() {
  CLogic_GUI_Control_SelectorBy0::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_EWS_AW::OnPostCreate() {
  CLogic_GUI_Control_SelectorBy0::OnPostCreate();
  DoVKE();
  SendOutputs(false);
}

// ---------------------------------------------------------------- EWS_BM

void CLogic_GUI_Control_EWS_BM::DoVKE() {
  unsigned pattern = 0;
  for (int i = 0; i < 8; ++i) {
    if (m_rec.ValueIn[i] != 0.0) pattern |= 1u << i;
  }
  // A negative parameter disables its entry; a match is sent every time.
  for (int j = 0; j < kLogicSlots; ++j) {
    const double p = m_rec.Param[j];
    if (p >= 0.0 && p == pattern) {
      m_rec.ValueOut[0] = j + 1;
      SendOutputs(true);
      break;
    }
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_EWS_BM::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- EWS_HAND_AUTO

void CLogic_GUI_Control_EWS_HAND_AUTO::DoVKE() {
  const double mode = m_rec.ValueIn[0];
  m_rec.ValueOut[1] = mode;
  const long long k = index_of(mode);
  if (k >= 0 && k <= 2) m_rec.ValueOut[0] = m_rec.ValueIn[k + 1];
  if (mode != LastIn0) SendOutputs(true);
  LastIn0 = mode;
  SendOutputs(false);
}

void CLogic_GUI_Control_EWS_HAND_AUTO::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_EWS_HAND_AUTO::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
  SendOutputs(true);
}

// ---------------------------------------------------------------- AWS_ZF

void CLogic_GUI_Control_AWS_ZF::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  const bool flip = flipped(LastIn0, in0);
  // The output not selected keeps its last value.
  const int out = in0 != 0.0 ? 1 : 0;
  m_rec.ValueOut[out] = m_rec.ValueIn[1];
  SendOutput(out, flip);
  LastIn0 = in0;
}

void CLogic_GUI_Control_AWS_ZF::OnPostCreate() {
  CLogic_GUI_Control_SelectorBy0::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- AWS_MF

void CLogic_GUI_Control_AWS_MF::DoVKE() {
  for (int i = 1; i <= 7; ++i) {
    if (m_rec.ValueIn[i] != 0.0) {
      m_rec.ValueOut[i - 1] = m_rec.ValueIn[0];
      SendOutput(i - 1, true);
      return;
    }
  }
}

void CLogic_GUI_Control_AWS_MF::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_AWS_MF::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- AWS_AW

void CLogic_GUI_Control_AWS_AW::DoVKE() {
  // TypLogic 0 selects out0 .. out7 by 1 .. 8, the other modes by 0 .. 7.
  const long long k = index_of(m_rec.ValueIn[0]) - (m_rec.TypLogic == 0 ? 1 : 0);
  if (k < 0 || k > 7) return;
  const int out = static_cast<int>(k);
  m_rec.ValueOut[out] = m_rec.ValueIn[1];
  // Param_0 non-zero sends only changed values.
  SendOutput(out, m_rec.Param[0] == 0.0);
}

void CLogic_GUI_Control_AWS_AW::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  DoVKE();
}

void CLogic_GUI_Control_AWS_AW::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}
