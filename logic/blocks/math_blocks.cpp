// Arithmetic blocks.
#include "logic/blocks/math_blocks.h"

#include <cmath>

#include "foundation/saturate.h"

namespace {

// Param_1 as an input count: the corrected value is written back, and the
// count never addresses more inputs than the block has.
int input_count(double& param, double when_zero) {
  // param refers to Param_1, so the zero default and the upper clamp both land in the record: on
  // MATH, Param_1 = 0 becomes 2 and 20 becomes kLogicSlots. A negative value stays in the record
  // but counts as no inputs.
  if (param == 0.0) param = when_zero;
  if (param > kLogicSlots) param = kLogicSlots;
  const int n = qv::saturate_cast<int>(param);
  return n < 0 ? 0 : n;
}

}  // namespace

// ---------------------------------------------------------------- MATH

void CLogic_GUI_Control_MATH::DoVKE() {
  const int n = input_count(m_rec.Param[1], 2.0);
  double& out = m_rec.ValueOut[0];
  // TypLogic 0 to 3 pick sum, difference, product and quotient; any other value leaves out0
  // unchanged, but it is still sent.
  switch (m_rec.TypLogic) {
    case 0:
      out = 0.0;
      for (int i = 0; i < n; ++i) {
        if (InputUsed(i)) out += m_rec.ValueIn[i];
      }
      break;
    case 1:
      out = m_rec.ValueIn[0];
      // in0 is the starting value even when it is unused; later unused inputs are skipped. With n
      // = 3 and inputs 10, 3, 2, the difference is 5.
      for (int i = 1; i < n; ++i) {
        if (InputUsed(i)) out -= m_rec.ValueIn[i];
      }
      break;
    case 2:
      out = m_rec.ValueIn[0];
      for (int i = 1; i < n; ++i) {
        if (InputUsed(i)) out *= m_rec.ValueIn[i];
      }
      break;
    case 3:
      out = m_rec.ValueIn[0];
      for (int i = 1; i < n; ++i) {
        // A zero divisor is skipped rather than divided by, so 12, 0, 4 gives 3.
        if (InputUsed(i) && m_rec.ValueIn[i] != 0.0) out /= m_rec.ValueIn[i];
      }
      break;
    default:
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_MATH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  DoVKE();
}

void CLogic_GUI_Control_MATH::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_MATH::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- ABS

void CLogic_GUI_Control_ABS::DoVKE() {
  const double x = m_rec.ValueIn[0];
  double& out = m_rec.ValueOut[0];
  switch (m_rec.TypLogic) {
    case 0:
      // Mode 0 is the magnitude converted to int32_t through saturate_cast and stored back as a
      // double.
      out = qv::saturate_cast<int32_t>(std::fabs(x));
      break;
    case 1:
      out = std::fabs(x);
      break;
    case 2:
      out = -std::fabs(x);
      break;
    case 3:
      // Modes 3 and 4 keep only the positive or the negative part of in0, and 0 otherwise.
      out = x > 0.0 ? x : 0.0;
      break;
    case 4:
      out = x < 0.0 ? x : 0.0;
      break;
    default:
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_ABS::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  DoVKE();
}

void CLogic_GUI_Control_ABS::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_ABS::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- MIN_MAX

void CLogic_GUI_Control_MIN_MAX::DoVKE() {
  const int n = input_count(m_rec.Param[1], 8.0);
  double min = 0.0, max = 0.0, sum = 0.0;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (!InputUsed(i)) continue;
    const double v = m_rec.ValueIn[i];
    // The first used input seeds both min and max, so they do not stay at the initial 0.0.
    if (count == 0) {
      min = v;
      max = v;
    }
    if (v < min) min = v;
    if (v > max) max = v;
    sum += v;
    ++count;
  }
  const double offset = m_rec.ValueOutOff;
  // With Param_0 set, a minimum or maximum of exactly 0 is output as 0 without the offset.
  const bool keep_zero = m_rec.Param[0] != 0.0;
  double& out = m_rec.ValueOut[0];
  switch (m_rec.TypLogic) {
    case 0:
      out = (keep_zero && min == 0.0) ? 0.0 : min + offset;
      break;
    case 1:
      out = (keep_zero && max == 0.0) ? 0.0 : max + offset;
      break;
    case 2:
      // With no used input the average is just the offset. Inputs 20, 22 and 24 with an offset of
      // 0.5 give 22.5.
      out = (count > 0 ? sum / count : 0.0) + offset;
      break;
    default:
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_MIN_MAX::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_MIN_MAX::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}
