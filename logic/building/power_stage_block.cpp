// Power stage block; see power_stage_block.h.
#include "logic/building/power_stage_block.h"

#include <cstring>

#include "foundation/daemon_host.h"
#include "foundation/eis_codec.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

uint8_t address_part(double v) { return qv::saturate_cast<uint8_t>(v); }

}  // namespace

void CLogic_GUI_Control_DUO_MAX::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  double* p = m_rec.Param;
  // A Wh-per-pulse value of 0 becomes 1. A stage count that is not above 0 (including NaN) becomes
  // 8, and one above kMaxStages is capped so that it never reaches beyond the tables.
  if (p[1] == 0.0) p[1] = 1.0;
  if (!(p[4] > 0.0)) p[4] = 8.0;
  if (p[4] > kMaxStages) p[4] = kMaxStages;
  std::memset(m_set, 0, sizeof m_set);
  std::memset(m_seen, 0, sizeof m_seen);
  std::memset(m_blocked, 0, sizeof m_blocked);
  m_resend_countdown = qv::saturate_cast<int>(m_rec.Zykl);
}

// Repeats the LoadConfig limits on the live parameter. For example, 300 gives 255, and -1 or NaN
// gives 8.
int CLogic_GUI_Control_DUO_MAX::Stages() const {
  const double n = m_rec.Param[4];
  if (!(n > 0.0)) return 8;
  if (n > kMaxStages) return kMaxStages;
  return qv::saturate_cast<int>(n);
}

// Main and middle group come from Param[main_param] and Param[main_param+1], and the sub address
// must equal the stage index. For example, main_param 5 with stage 3 matches Param5/Param6/3.
bool CLogic_GUI_Control_DUO_MAX::IsAddress(const TelegramRecord& t, int main_param, int i) const {
  return t.dst_addr[0] == address_part(m_rec.Param[main_param]) &&
         t.dst_addr[1] == address_part(m_rec.Param[main_param + 1]) && t.dst_addr[2] == i;
}

int64_t CLogic_GUI_Control_DUO_MAX::NowSeconds() const {
  // Without a list the clock reads 0; otherwise milliseconds are truncated to whole seconds.
  return List() == nullptr ? 0 : List()->Host().Clock().MonotonicMs() / 1000;
}

bool CLogic_GUI_Control_DUO_MAX::OnNetvar(TelegramRecord t) {
  // A read asks for a stage's state and carries none: only writes and
  // responses block, release or report a stage.
  const int i = t.dst_addr[2];
  // The guard on i keeps the index inside the stage tables.
  if (t.cmd != CMD_READ && i < Stages()) {
    if (IsAddress(t, 5, i)) m_blocked[i] = t.data[0] != 0 ? 1 : 0;
    if (IsAddress(t, 7, i)) m_seen[i] = t.data[0] != 0 ? 1 : 0;
  }
  const bool mine = CLogic_GUI_Control::OnNetvar(t);
  if (mine && t.cmd != CMD_READ) {
    if (EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) PulseStep();
    if (EibUnit_Match(m_rec.EibUnitIn[1], t.dst_addr)) PeriodCheck();
  }
  return mine;
}

void CLogic_GUI_Control_DUO_MAX::PeriodCheck() {
  const double period = m_rec.ValueIn[1];
  // A changed in1 clears out0..out4, restarts the period now and holds off shedding for 30 ticks.
  // Because this also runs every tick, a period change is caught even without a telegram.
  if (period != m_prev_period) {
    m_holdoff = 30;
    for (int k = 0; k <= 4; ++k) m_rec.ValueOut[k] = 0.0;
    m_period_start = NowSeconds();
    m_has_start = true;
    SendOutputs(true);
  }
  m_prev_period = period;
}

void CLogic_GUI_Control_DUO_MAX::PulseStep() {
  double* in = m_rec.ValueIn;
  double* out = m_rec.ValueOut;
  // An allowed power of 0 is written back as 1.
  if (in[2] == 0.0) in[2] = 1.0;
  const bool pulse = in[0] != 0.0 && m_prev_pulse == 0.0;
  m_prev_pulse = in[0];
  const int64_t now = NowSeconds();

  if (pulse) {
    const double wh = m_rec.Param[1] == 0.0 ? 1.0 : m_rec.Param[1];
    // For example, 1 Wh per pulse adds 0.001 kWh.
    out[1] += wh / 1000.0;
    // The first pulse only starts the period: there is no interval yet.
    if (m_has_pulse) {
      int64_t dt = now - m_last_pulse;
      if (dt <= 0) dt = 1;
      // Two 1 Wh pulses 4 s apart give 1*3600/4/1000 = 0.9 kW. Setting dt to 1 when two pulses
      // fall in the same second keeps the division defined.
      out[2] = wh * 3600.0 / static_cast<double>(dt) / 1000.0;
      out[3] += out[2];
      out[5] = out[2] > m_prev_power ? 1.0 : (out[2] < m_prev_power ? -1.0 : 0.0);
      m_prev_power = out[2];
      Regulate();
      SendOutputs(true);
    }
    m_last_pulse = now;
    m_has_pulse = true;
    if (!m_has_start) {
      m_period_start = now;
      m_has_start = true;
    }
  }
  // For example, 0.5 kWh after 900 s gives 0.5*3600/900 = 2.0 kW. The guard skips the case where
  // no time has elapsed.
  if (m_has_start && m_period_start < now) out[4] = out[1] * 3600.0 / static_cast<double>(now - m_period_start);
}

void CLogic_GUI_Control_DUO_MAX::Regulate() {
  const double* out = m_rec.ValueOut;
  double& step = m_rec.ValueOut[6];
  const int n = Stages();
  const double allowance = out[0];
  const double energy = out[1];

  // Blocked stages are cleared and skipped, and the first free unset stage is set. Step is its
  // 1-based number, or n if every stage is already set or blocked.
  if (energy >= allowance && allowance > 1.0 && m_holdoff == 0) {
    // Shed one more load: the first stage neither blocked nor set.
    step = n;
    for (int i = 0; i < n; ++i) {
      step = i + 1;
      if (m_blocked[i] != 0) {
        m_set[i] = 0;
        continue;
      }
      if (m_set[i] == 0) {
        m_set[i] = 1;
        break;
      }
    }
  } else if (energy < allowance - allowance * m_rec.Param[3] / 100.0) {
    // Take back the last load shed.
    step = 0.0;
    for (int i = n - 1; i >= 0; --i) {
      step = i;
      if (m_blocked[i] != 0) {
        m_set[i] = 0;
        continue;
      }
      if (m_set[i] != 0) {
        m_set[i] = 0;
        if (i > 0) step = i - 1;
        break;
      }
    }
  } else {
    step = 0.0;
  }
  SendStages(true);
}

void CLogic_GUI_Control_DUO_MAX::SendStages(bool force) {
  // While the block is locked, inactive or listless, m_seen is left unchanged, so the differences
  // remain to be sent later.
  if (m_rec.ValueSperre != 0.0 || m_rec.Active == 0 || List() == nullptr) return;
  const int n = Stages();
  // During the start delay the stages are booked but not sent, as outputs are.
  const bool quiet = List()->VerzAktiv_Running != 0;
  uint8_t src[3];
  List()->Host().SenderAddress(src);
  for (int i = 0; i < n; ++i) {
    // m_seen is updated even while quiet, so a change booked during the start delay goes out only
    // with a forced send.
    if ((force || m_set[i] != m_seen[i]) && !quiet) {
      TelegramRecord t;
      Netvar_Init(t, CMD_WRITE);
      Netvar_Set_Source(t, src);
      Netvar_Set_Address3(t, address_part(m_rec.Param[7]), address_part(m_rec.Param[8]), i);
      t.eis_typ = EIS_1;
      t.len = 1;
      t.data[0] = m_set[i];
      t.from = FROM_LOGIC;
      List()->Host().Route(t, FROM_LOGIC);
    }
    m_seen[i] = m_set[i];
  }
}

void CLogic_GUI_Control_DUO_MAX::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  const double* in = m_rec.ValueIn;
  if (m_has_start && in[2] != 0.0 && in[3] != 0.0) {
    // The allowance grows with elapsed time: 5 kW after 1800 s gives 5*1800/3600 = 2.5 kWh.
    m_rec.ValueOut[0] = in[2] * static_cast<double>(NowSeconds() - m_period_start) / 3600.0;
  }
  PeriodCheck();
  if (m_rec.Zykl > 0.0) {
    // Every Zykl seconds all stages are resent with force.
    if (--m_resend_countdown < 1) {
      SendStages(true);
      m_resend_countdown = qv::saturate_cast<int>(m_rec.Zykl);
    }
  }
  if (m_holdoff > 0) --m_holdoff;
  SendOutputs(false);
  // Outputs and stages that changed go out after the holdoff count has been updated.
  SendStages(false);
}
