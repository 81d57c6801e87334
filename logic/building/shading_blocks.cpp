// Roller shutter and venetian blind drives, and the plain shading blocks.
#include "logic/building/shading_blocks.h"

#include <algorithm>
#include <climits>

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

// Shutter: in0 setpoint, in1 up, in2 down, in3 stop, in4 step, in5 stop
// input; Param_0 travel time, Param_1 overrun.
constexpr int kNone = -1;

// A setpoint or target inside 0..100 (NaN gives 0): a target beyond the end
// positions would never be reached, and the run guard would then leave the
// drive deaf to setpoints.
double percent(double v) {
  if (!(v > 0.0)) return 0.0;
  return v > 100.0 ? 100.0 : v;
}

double positive_or(double v, double def) { return v > 0.0 ? v : def; }

int clamp_ticks(long long ticks) {
  if (ticks > INT_MAX) return INT_MAX;
  return ticks < 0 ? 0 : static_cast<int>(ticks);
}

}  // namespace

CLogic_GUI_Control_ROLLO::CLogic_GUI_Control_ROLLO()
    : CLogic_GUI_Control_ROLLO(Layout{0, kNone, 1, 2, 3, 4, 5, 0, kNone, 1}) {}

CLogic_GUI_Control_ROLLO::CLogic_GUI_Control_ROLLO(const Layout& layout) : m_layout(layout) {}

// Blind: in0 setpoint, in1 slat setpoint, in2 up, in3 down, in4 stop, in5
// step, in6 stop input; Param_0 travel time, Param_1 slat time, Param_2 overrun.
CLogic_GUI_Control_RAFFSTOR::CLogic_GUI_Control_RAFFSTOR()
    : CLogic_GUI_Control_ROLLO(Layout{0, 1, 2, 3, 4, 5, 6, 0, 1, 2}) {}

void CLogic_GUI_Control_ROLLO::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  double* p = m_rec.Param;
  p[m_layout.travel_time] = positive_or(p[m_layout.travel_time], 30.0);
  if (HasSlats()) p[m_layout.slat_time] = positive_or(p[m_layout.slat_time], 5.0);
  p[m_layout.overrun] = positive_or(p[m_layout.overrun], 10.0);

  m_pos_ms = m_pos_pct = m_slat_ms = m_slat_pct = 0.0;
  m_state = m_countdown = m_slat_state = m_slat_countdown = m_guard = 0;
  m_startup = 5;
  m_prev_up = m_prev_down = m_prev_stop = 0.0;
  m_has_stamp = false;
  m_stamp_ms = 0;
  m_target = m_command = m_prev_command = m_seen = m_slat_target = m_slat_seen = 0.0;
  m_to_open = m_to_closed = false;
}

void CLogic_GUI_Control_ROLLO::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // The setpoints present at start cause no movement.
  m_seen = Input(m_layout.setpoint);
  if (HasSlats()) m_slat_seen = Input(m_layout.slat_setpoint);
}

double CLogic_GUI_Control_ROLLO::TravelMs() const {
  const double s = m_rec.Param[m_layout.travel_time];
  return s > 0.0 ? s * 1000.0 : 60000.0;
}

double CLogic_GUI_Control_ROLLO::SlatMs() const {
  const double s = m_rec.Param[m_layout.slat_time];
  return s > 0.0 ? s * 1000.0 : 3000.0;
}

int CLogic_GUI_Control_ROLLO::OverrunTicks() const {
  return clamp_ticks(qv::saturate_cast<long long>(m_rec.Param[m_layout.travel_time] * m_rec.Param[m_layout.overrun]));
}

int CLogic_GUI_Control_ROLLO::GuardTicks() const {
  return clamp_ticks(static_cast<long long>(qv::saturate_cast<int>(m_rec.Param[m_layout.travel_time] + 10.0)) * 100);
}

void CLogic_GUI_Control_ROLLO::SetRelays(bool up, bool down) {
  m_rec.ValueOut[0] = up ? 1.0 : 0.0;
  m_rec.ValueOut[1] = down ? 1.0 : 0.0;
}

void CLogic_GUI_Control_ROLLO::Stop() {
  m_state = 0;
  m_seen = Input(m_layout.setpoint);
  if (HasSlats()) {
    m_slat_state = 0;
    m_slat_seen = Input(m_layout.slat_setpoint);
  }
  m_command = m_prev_command = 0.0;
  SetRelays(false, false);
}

void CLogic_GUI_Control_ROLLO::Command(double target) {
  if (m_startup > 0) return;
  const bool standing = !RelayUp() && !RelayDown();
  Stop();
  if (standing) {
    m_command = target;
    m_prev_command = 100.0 - target;
  }
}

void CLogic_GUI_Control_ROLLO::DoVKE() {
  const double up = Input(m_layout.up);
  const double down = Input(m_layout.down);
  const double stop = Input(m_layout.stop);
  if (up != 0.0 && m_prev_up == 0.0) Command(0.0);
  m_prev_up = up;
  if (down != 0.0 && m_prev_down == 0.0) Command(100.0);
  m_prev_down = down;
  if (stop != 0.0 && m_prev_stop == 0.0 && m_startup == 0) Stop();
  m_prev_stop = stop;
  SendOutputs(false);
}

bool CLogic_GUI_Control_ROLLO::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (!matched || t.cmd != CMD_WRITE) return matched;
  const LogicUnitRow& in = m_rec.EibUnitIn;

  // A setpoint telegram moves the drive even when it repeats the value the
  // machine took last: the last seen value is put one step beyond it.
  if (EibUnit_Match(in[m_layout.setpoint], t.dst_addr) && m_startup == 0 && m_state == 0) {
    const double sp = percent(Input(m_layout.setpoint));
    if (m_pos_pct < sp) m_seen = sp - 1.0;
    if (m_pos_pct > sp) m_seen = sp + 1.0;
  }
  if (HasSlats() && EibUnit_Match(in[m_layout.slat_setpoint], t.dst_addr) && m_startup == 0 && m_slat_state == 0) {
    const double sp = percent(Input(m_layout.slat_setpoint));
    if (m_slat_pct < sp) m_slat_seen = sp - 1.0;
    if (m_slat_pct > sp) m_slat_seen = sp + 1.0;
  }
  if (EibUnit_Match(in[m_layout.step], t.dst_addr)) {
    const bool down = Input(m_layout.step) != 0.0;
    if (RelayUp() || RelayDown()) {
      Stop();
    } else if (qv::kRelease5308) {
      // Travel to the present position setpoint again.
      m_seen = Input(m_layout.setpoint) + (down ? -1.0 : 1.0);
    } else {
      Command(down ? 100.0 : 0.0);
      SendOutputs(false);
    }
  }
  if (EibUnit_Match_Any(in[m_layout.stop_input], t.dst_addr)) {
    if (!qv::kRelease5308 || Input(m_layout.stop_input) != 0.0) Stop();
  }
  return matched;
}

void CLogic_GUI_Control_ROLLO::PositionMachine() {
  const double setpoint = Input(m_layout.setpoint);
  switch (m_state) {
    case 0: {
      bool started = false;
      if (setpoint != m_seen) {
        m_countdown = 150;
        m_to_open = setpoint <= m_seen;
        m_to_closed = m_seen <= setpoint;
        m_target = percent(setpoint);
        m_seen = setpoint;
        // The direction comes from where the drive is: the last seen value
        // may be a setpoint that was never travelled to (a second setpoint
        // while settling, or one forwarded from another block).
        if (m_target < m_pos_pct) {
          m_to_open = true;
          m_to_closed = false;
        } else if (m_target > m_pos_pct) {
          m_to_open = false;
          m_to_closed = true;
        }
        started = true;
      }
      if (m_command != m_prev_command) {
        m_countdown = 50;
        m_to_open = m_command <= m_prev_command;
        m_to_closed = m_prev_command <= m_command;
        m_target = m_command;
        m_prev_command = m_command;
        started = true;
      }
      if (started) {
        SetRelays(false, false);
        m_state = 1;
      }
      break;
    }
    case 1: {
      const bool unchanged =
          setpoint == m_seen && (!HasSlats() || Input(m_layout.slat_setpoint) == m_slat_seen);
      if (!unchanged) {
        m_state = 0;
      } else if (m_countdown == 0) {
        m_state = 2;
      }
      break;
    }
    case 2:
      if (m_to_open) {
        SetRelays(true, false);
        m_to_open = false;
        m_state = 3;
      } else if (m_to_closed) {
        SetRelays(false, true);
        m_to_closed = false;
        m_state = 3;
      } else {
        m_state = 0;
      }
      break;
    case 3:
      if ((RelayUp() && m_pos_pct <= m_target) || (RelayDown() && m_target <= m_pos_pct)) {
        m_state = 4;
        // End positions are approached with overrun.
        if (m_target <= 0.0 || m_target >= 100.0) m_countdown = OverrunTicks();
      }
      break;
    case 4:
      if (m_countdown < 1) {
        SetRelays(false, false);
        m_state = 5;
        m_countdown = 10;
      }
      break;
    case 5:
      if (m_countdown < 1) {
        m_state = 0;
        // After a travel to a middle position the slats are set again.
        if (HasSlats() && Input(m_layout.slat_setpoint) != m_slat_pct && setpoint != 0.0 && setpoint != 100.0) {
          m_slat_seen = Input(m_layout.slat_setpoint) - 1.0;
        }
      }
      break;
    default:
      m_state = 0;
      break;
  }
}

void CLogic_GUI_Control_ROLLO::SlatMachine() {
  if (m_slat_countdown > 0) --m_slat_countdown;
  const double slat = Input(m_layout.slat_setpoint);
  switch (m_slat_state) {
    case 0:
      if (slat != m_slat_seen && m_state == 0) {
        SetRelays(false, false);
        m_slat_countdown = 150;
        m_slat_target = percent(slat);
        m_slat_seen = slat;
        m_slat_state = 1;
      }
      break;
    case 1:
      if (slat == m_slat_seen || m_state != 0) {
        if (m_slat_countdown < 1) m_slat_state = 2;
      } else {
        m_slat_state = 0;
      }
      break;
    case 2:
      if (m_slat_countdown < 1) {
        if (m_slat_target == m_slat_pct) {
          m_slat_state = 0;
        } else {
          SetRelays(m_slat_target < m_slat_pct, m_slat_target > m_slat_pct);
          m_slat_countdown = 0;
          m_slat_state = 3;
        }
      }
      break;
    case 3:
      if ((RelayUp() && m_slat_pct <= m_slat_target) || (RelayDown() && m_slat_target <= m_slat_pct)) {
        SetRelays(false, false);
        m_slat_state = 4;
      }
      break;
    case 4:
      SetRelays(false, false);
      m_slat_countdown = 100;
      m_slat_state = 5;
      break;
    case 5:
      if (m_slat_countdown < 1) m_slat_state = 0;
      break;
    default:
      m_slat_state = 0;
      break;
  }
}

void CLogic_GUI_Control_ROLLO::Estimate() {
  const double travel = TravelMs();
  const double slat_time = HasSlats() ? SlatMs() : 0.0;
  const bool up = RelayUp();
  const bool down = RelayDown();
  const int64_t now = List() != nullptr ? List()->Host().Clock().MonotonicMs() : 0;

  if (!up && !down) {
    m_has_stamp = false;
  } else if (!m_has_stamp) {
    m_has_stamp = true;
    m_stamp_ms = now;
  }
  if (m_has_stamp) {
    const double elapsed = static_cast<double>(now - m_stamp_ms);
    // The slats turn fully before the blind travels, in either direction.
    if (up) {
      if (HasSlats() && m_slat_ms > 0.0) {
        m_slat_ms -= elapsed;
      } else {
        m_pos_ms -= elapsed;
      }
    }
    if (down) {
      if (HasSlats() && m_slat_ms < slat_time) {
        m_slat_ms += elapsed;
      } else {
        m_pos_ms += elapsed;
      }
    }
    m_stamp_ms = now;
  }

  m_pos_ms = std::clamp(m_pos_ms, 0.0, travel);
  m_pos_pct = std::clamp(m_pos_ms / (travel / 100.0), 0.0, 100.0);
  m_rec.ValueOut[2] = qv::saturate_cast<int>(m_pos_pct);
  if (HasSlats()) {
    m_slat_ms = std::clamp(m_slat_ms, 0.0, slat_time);
    m_slat_pct = std::clamp(m_slat_ms / (slat_time / 100.0), 0.0, 100.0);
    m_rec.ValueOut[3] = qv::saturate_cast<int>(m_slat_pct);
  }
}

void CLogic_GUI_Control_ROLLO::RunGuard() {
  if (!RelayUp() && !RelayDown()) {
    m_guard = 0;
    return;
  }
  if (m_guard == 0) m_guard = GuardTicks();
  // The state stays: only a command frees a drive the guard has stopped.
  if (m_guard > 0 && --m_guard == 0) SetRelays(false, false);
}

void CLogic_GUI_Control_ROLLO::OnTimer_10ms() {
  if (m_startup > 0) return;
  if (m_countdown > 0) --m_countdown;
  if (HasSlats() && m_state != 0) m_slat_state = 0;
  PositionMachine();
  if (HasSlats()) SlatMachine();
  Estimate();
  RunGuard();
  SendOutput(0, false);
  SendOutput(1, false);
}

void CLogic_GUI_Control_ROLLO::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (m_startup > 0 && --m_startup < 1) {
    SetRelays(false, false);
    SendOutput(0, true);
    SendOutput(1, true);
  }
  // The estimate goes out at most once a second, the relays at once.
  SendOutput(2, false);
  if (HasSlats()) SendOutput(3, false);
}

// ---------------------------------------------------------------- shading

void CLogic_GUI_Control_BESCHATTUNG_EINFACH::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_BESCHATTUNG_EINFACH::DoVKE() { SendOutputs(false); }

void CLogic_GUI_Control_BESCHATTUNG_EINFACH::OnTimer_10ms() { SendOutputs(false); }
