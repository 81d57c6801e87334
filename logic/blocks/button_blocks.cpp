// Multi-function push buttons.
#include "logic/blocks/button_blocks.h"

#include <climits>

#include "foundation/saturate.h"

namespace {

constexpr int32_t kPulseTicks = 10;

int truncated(double v) { return qv::saturate_cast<int>(v); }

bool rising(double last, double x) { return last == 0.0 && x != 0.0; }
bool falling(double last, double x) { return last != 0.0 && x == 0.0; }

void count_up(int32_t& ticks) {
  if (ticks < INT32_MAX) ++ticks;
}

}  // namespace

// ---------------------------------------------------------------- common

void CLogic_GUI_Control_MultiButton::LoadConfig(const LogicBlockRecord& rec) {
  Pressed = 0;
  LastIn0 = 0.0;
  for (int32_t& c : PulseCount) c = 0;
  CLogic_GUI_Control::LoadConfig(rec);
  if (m_rec.ValueOutOn == 0.0 && m_rec.ValueOutOff == 0.0) {
    m_rec.ValueOutOn = 1.0;
    m_rec.ValueOutOff = 0.0;
  }
}

void CLogic_GUI_Control_MultiButton::StartPulse(int out, double value) {
  m_rec.ValueOut[out] = value;
  PulseCount[out] = kPulseTicks;
}

void CLogic_GUI_Control_MultiButton::PulseTick(int out) {
  if (PulseCount[out] == 0) return;
  if (--PulseCount[out] == 0) {
    m_rec.ValueOut[out] = m_rec.ValueOutOff;
    SendOutput(out, true);
  }
}

// ---------------------------------------------------------------- MULTIF_TAST_2

void CLogic_GUI_Control_MULTIF_TAST_2::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  if (rising(LastIn0, in0)) {
    m_rec.Counter0 = 0;
    Pressed = 1;
  } else if (falling(LastIn0, in0) && Pressed != 0 && m_rec.Counter0 < m_rec.Param[0]) {
    double& out0 = m_rec.ValueOut[0];
    switch (m_rec.TypLogic) {
      case 0:
        out0 = out0 == m_rec.ValueOutOn ? m_rec.ValueOutOff : m_rec.ValueOutOn;
        Pressed = 0;
        break;
      case 1:
        StartPulse(0, m_rec.ValueOutOn);
        Pressed = 0;
        break;
      default:  // no short-press function: the press stays under way
        break;
    }
  }
  LastIn0 = in0;
  SendOutputs(false);
}

void CLogic_GUI_Control_MULTIF_TAST_2::OnTimer_100ms() {
  // Running pulses first, so that a pulse the long press starts below lasts
  // its full ten ticks.
  PulseTick(0);
  PulseTick(1);
  if (Pressed != 0) {
    count_up(m_rec.Counter0);
    m_rec.ValueOut[2] = m_rec.Counter0;
    // The long press acts while the button is still held; the release that
    // follows is no short press. A long-press time below one tick is none.
    const int long_ticks = truncated(m_rec.Param[1]);
    if (long_ticks >= 1 && m_rec.Counter0 >= long_ticks) {
      double& out1 = m_rec.ValueOut[1];
      switch (truncated(m_rec.Param[2])) {
        case 0:
          out1 = out1 == m_rec.Param[3] ? m_rec.Param[4] : m_rec.Param[3];
          break;
        case 1:
          StartPulse(1, m_rec.Param[3]);
          break;
        default:
          break;
      }
      m_rec.Counter0 = 0;
      Pressed = 0;
    }
    SendOutputs(false);
  }
}

// ---------------------------------------------------------------- MULTIF_TAST_3

void CLogic_GUI_Control_MULTIF_TAST_3::DoVKE() {
  const int mode = m_rec.TypLogic;
  if (mode == 0 || mode == 1) {
    const double in0 = m_rec.ValueIn[0];
    if (rising(LastIn0, in0)) {
      m_rec.Counter0 = 0;
      Pressed = 1;
    } else if (falling(LastIn0, in0)) {
      // The longest limit the press reached selects; a release seen without
      // a press uses the duration counted so far.
      for (int k = 2; k >= 0; --k) {
        if (!(m_rec.Counter0 >= m_rec.Param[k])) continue;
        if (mode == 0) {
          m_rec.ValueOut[k] = m_rec.ValueOut[k] == 0.0 ? 1.0 : 0.0;
        } else {
          StartPulse(k, m_rec.ValueOutOn);
        }
        break;
      }
      Pressed = 0;
    }
    LastIn0 = in0;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_MULTIF_TAST_3::OnTimer_100ms() {
  if (Pressed != 0) {
    count_up(m_rec.Counter0);
    m_rec.ValueOut[3] = m_rec.Counter0;
    SendOutputs(false);
  }
  PulseTick(2);
  PulseTick(1);
  PulseTick(0);
}
