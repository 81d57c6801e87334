// Colour sequences for RGB lights.
#include "logic/building/colour_block.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "foundation/eis_codec.h"
#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

// in0 starts and stops the sequence, and in1 is the hold time.
constexpr int kSelect = 2;      // in2: colour 1..8 on demand
constexpr int kFirstColour = 3; // in3..in10
constexpr int kFadeTime = 11;   // in11

}  // namespace

void CLogic_GUI_Control_RGB::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // 0..255 go to the bus as they are, not as a percentage.
  for (int i = 0; i < kLogicSlots; ++i) {
    if (m_rec.EibUnitOut[i].Eis_Typ == EIS_6) m_rec.OwnUnit(LogicOutSlot(i)).Eis_Typ = EIS_14;
  }
  // Param[0] is the fade period in milliseconds. Truncated values of 0 or 1 become 100, and other
  // values below 10 become 10. Examples: 1.5 gives 100, 5 gives 10, and -3 gives 10.
  double& period = m_rec.Param[0];
  const int ms = qv::saturate_cast<int>(period);
  if (ms == 0 || ms == 1) {
    period = 100.0;
  } else if (period < 10.0) {
    period = 10.0;
  }
  // Until this many seconds pass, select and run changes are recorded as seen but do nothing.
  m_start_delay = qv::saturate_cast<int>(m_rec.Param[1]);
  m_fade_ms = 0;
  m_hold = 0;
  m_index = 0;
  m_prev_select = 0.0;
  m_prev_run = 0.0;
  for (int c = 0; c < 3; ++c) {
    m_target[c] = -1.0;
    m_step[c] = 0.0;
    // The first fade starts from the loaded outputs.
    m_current[c] = m_rec.ValueOut[c];
  }
}

void CLogic_GUI_Control_RGB::Colour(int k, double (&rgb)[3]) const {
  // Example: 65536 * 10 + 256 * 20 + 30 = 660510 gives red 10, green 20, blue 30.
  const uint32_t colour = qv::saturate_cast<uint32_t>(Input(kFirstColour + k - 1));
  rgb[0] = (colour >> 16) & 0xff;
  rgb[1] = (colour >> 8) & 0xff;
  rgb[2] = colour & 0xff;
}

void CLogic_GUI_Control_RGB::DoVKE() {
  const double select = Input(kSelect);
  if (select != m_prev_select) {
    m_prev_select = select;
    // The saturating cast turns 300 into 255, which is then ignored, and 2.7 into colour 2.
    const uint8_t k = qv::saturate_cast<uint8_t>(select);
    if (m_start_delay <= 0 && k >= 1 && k <= 8) {
      double rgb[3];
      Colour(k, rgb);
      for (int c = 0; c < 3; ++c) m_rec.ValueOut[c] = rgb[c];
    }
  }
  const double run = Input(0);
  if (run != m_prev_run) {
    m_prev_run = run;
    if (m_start_delay <= 0 && run != 0.0) {
      m_index = 0;
      // The first colour follows after in1 ticks.
      m_hold = std::max(0, qv::saturate_cast<int>(Input(1)));
    }
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_RGB::ColourStep() {
  if (!Running()) {
    m_hold = 0;
    return;
  }
  // A hold of 1 or 0 steps on this same tick. After a step the hold becomes in1 * 100 ticks of 10
  // ms, so in1 = 5 holds each colour for 5 s.
  if (m_hold > 0) --m_hold;
  if (m_hold != 0) return;

  Colour(m_index + 1, m_target);
  const double fade = Input(kFadeTime);
  if (fade < 1.0) {
    for (int c = 0; c < 3; ++c) m_rec.ValueOut[c] = m_target[c];
  } else {
    const double period = m_rec.Param[0] == 0.0 ? 100.0 : m_rec.Param[0];
    // Example: a fade of 2 s at a 100 ms period gives 20 steps, so fading from 0 to 200 moves 10
    // per step. The 0.1 floor also replaces a NaN step.
    const double steps = fade / (period / 1000.0);
    for (int c = 0; c < 3; ++c) {
      m_step[c] = std::fabs(m_rec.ValueOut[c] - m_target[c]) / steps;
      if (!(m_step[c] >= 0.1f)) m_step[c] = 0.1f;
    }
  }
  const long long hold = std::max(1, qv::saturate_cast<int>(Input(1)));
  m_hold = static_cast<int>(std::min<long long>(hold * 100, INT_MAX));
  m_index = (m_index + 1) % 8;
  SendOutputs(false);
}

void CLogic_GUI_Control_RGB::FadeStep() {
  m_fade_ms -= 10;
  if (m_fade_ms >= 1) return;
  // With a period of 100, a fade step runs every tenth 10 ms tick.
  m_fade_ms = std::max(10, qv::saturate_cast<int>(m_rec.Param[0]));
  if (!Running() || !(Input(kFadeTime) > 0.0)) return;
  for (int c = 0; c < 3; ++c) {
    const double target = m_target[c];
    double& current = m_current[c];
    // A target below 0 means no colour has been chosen yet, so that channel is left alone.
    if (!(target >= 0.0) || target == current) continue;
    current = current < target ? std::min(target, current + m_step[c]) : std::max(target, current - m_step[c]);
    current = std::clamp(current, 0.0, 255.0);
  }
  for (int c = 0; c < 3; ++c) m_rec.ValueOut[c] = m_current[c];
  SendOutputs(false);
}

void CLogic_GUI_Control_RGB::OnTimer_10ms() {
  ColourStep();
  FadeStep();
}

bool CLogic_GUI_Control_RGB::OnNetvar(TelegramRecord t) {
  // A channel set from outside while the sequence stands: the next fade
  // starts from the value the output had.
  if (!Running()) {
    for (int c = 0; c < 3; ++c) {
      if (EibUnit_Match(m_rec.EibUnitOut[c], t.dst_addr)) m_current[c] = m_rec.ValueOut[c];
    }
  }
  return CLogic_GUI_Control::OnNetvar(t);
}

void CLogic_GUI_Control_RGB::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (m_start_delay > 0) --m_start_delay;
}
