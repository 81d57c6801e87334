// WS system module and control; see ws_system_blocks.h.
#include "logic/building/ws_system_blocks.h"

#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"
#include "logic/engine/logic_block_list.h"

namespace {

constexpr int kTypModule = 104;

// A start delay in whole minutes, in seconds.
int minutes_to_seconds(double minutes) { return qv::sat_mul(qv::saturate_cast<int>(minutes), 60); }

// Param_2 / Param_8 choose whether a demand switches on at in1 (0, 1 or 2)
// or at 0 (anything else).
double switch_on_level(double selector, double level) {
  const int s = qv::saturate_cast<int>(selector);
  return (s >= 0 && s <= 2) ? level : 0.0;
}

}  // namespace

// ---------------------------------------------------------------- module

void CLogic_GUI_Control_WS_SYSTEM_MODUL::TakeFromControl(bool system, bool blocking, double x_a, double y, double x_b) {
  m_system = system ? 1 : 0;
  m_blocking = blocking ? 1 : 0;
  m_x_a = x_a;
  m_y = y;
  m_x_b = x_b;
}

void CLogic_GUI_Control_WS_SYSTEM_MODUL::SystemOff() {
  m_demand_a = 0;
  m_demand_b = 0;
  m_system = 0;
}

void CLogic_GUI_Control_WS_SYSTEM_MODUL::StartDelay(double active, double minutes) {
  if (active == 0.0) {
    m_ready = 1;
  } else {
    m_countdown = minutes_to_seconds(minutes);
    m_ready = 0;
  }
}

void CLogic_GUI_Control_WS_SYSTEM_MODUL::DoVKE() {
  if (m_rec.Active != 0) SendOutputs(false);
}

void CLogic_GUI_Control_WS_SYSTEM_MODUL::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (m_rec.Active != 0) Evaluate();
}

// in0 switch-off level of demand A, in1 switch-on level, in2 value against
// Y, in7 / in11 actual value and setpoint of out1/out4. Param_3 demand
// hysteresis, Param_4 out1/out4 hysteresis, Param_5/Param_6 and
// Param_10/Param_9 start delays of demands A and B, Param_7 demand B on.
void CLogic_GUI_Control_WS_SYSTEM_MODUL::Evaluate() {
  const double* in = m_rec.ValueIn;
  const double* p = m_rec.Param;
  double* out = m_rec.ValueOut;
  const bool released = in[9] != 0.0 || in[10] != 0.0;
  const double level_a = switch_on_level(p[2], in[1]);
  const double level_b = switch_on_level(p[8], in[1]);

  if (released && m_x_a - p[3] >= level_a) {
    m_demand_a = 1;
  } else if (m_x_a < in[0] || !released) {
    m_demand_a = 0;
  }

  if (p[7] == 0.0) {
    m_demand_b = 0;
  } else if (released && m_x_b - p[3] >= level_b) {
    m_demand_b = 1;
  } else if (m_x_b < level_b || !released) {
    m_demand_b = 0;
  }

  out[8] = (m_demand_a != 0 || m_demand_b != 0) ? 1.0 : 0.0;

  if (m_system == 0 || out[8] != 1.0) {
    out[2] = 0.0;
    out[0] = 0.0;
  } else {
    out[3] = 0.0;
    if (in[2] >= m_y + p[3]) {
      out[2] = 0.0;
      out[0] = 1.0;
    } else if (in[2] < m_y) {
      out[2] = 1.0;
      out[0] = 0.0;
    }
  }

  if (m_system != 0 && m_prev_system != 1) {
    if (m_demand_a != 0) StartDelay(p[5], p[6]);
    if (m_demand_b != 0) StartDelay(p[10], p[9]);
  }
  if (m_system != 1) m_ready = 1;
  m_prev_system = m_system;
  if (m_countdown > 0) {
    --m_countdown;
    if (m_countdown < 1) m_ready = 1;
  }

  if (m_ready == 0) {
    out[1] = out[4] = 0.0;
  } else if (in[7] < in[11] - p[4] && m_blocking != 1) {
    out[1] = out[4] = 1.0;
  } else if (in[11] <= in[7] || m_blocking != 0) {
    out[1] = out[4] = 0.0;
  }

  SendOutputs(false);
}

// ---------------------------------------------------------------- control

void CLogic_GUI_Control_WS_SYSTEM_STRG::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  m_modules.clear();
  if (List() == nullptr) return;
  for (std::size_t i = 0; i < List()->Size(); ++i) {
    const CLogic_GUI_Control* block = List()->At(i);
    if (block->Typ() == kTypModule && block->Record().Active != 0) m_modules.push_back(block->Id());
  }
}

std::vector<CLogic_GUI_Control_WS_SYSTEM_MODUL*> CLogic_GUI_Control_WS_SYSTEM_STRG::Modules() const {
  std::vector<CLogic_GUI_Control_WS_SYSTEM_MODUL*> modules;
  if (List() == nullptr) return modules;
  modules.reserve(m_modules.size());
  for (int id : m_modules) {
    auto* module = dynamic_cast<CLogic_GUI_Control_WS_SYSTEM_MODUL*>(List()->FindById(id));
    if (module != nullptr) modules.push_back(module);
  }
  return modules;
}

void CLogic_GUI_Control_WS_SYSTEM_STRG::DoVKE() { SendOutputs(false); }

void CLogic_GUI_Control_WS_SYSTEM_STRG::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  Evaluate();
}

// in0 release of demand A, in1 > in2 blocks, in3 / in4 / in5 handed down as
// X_A / Y / X_B. out0 / out3 modules with demand A / B, out1 system, out2
// the blocking flag is clear, the system off and a module has out4 set.
void CLogic_GUI_Control_WS_SYSTEM_STRG::Evaluate() {
  const double* in = m_rec.ValueIn;
  double* out = m_rec.ValueOut;
  const std::vector<CLogic_GUI_Control_WS_SYSTEM_MODUL*> modules = Modules();

  int n_a = 0, n_b = 0, n_p = 0;
  for (const CLogic_GUI_Control_WS_SYSTEM_MODUL* m : modules) {
    if (m->Record().Active == 0) continue;
    if (m->DemandA()) ++n_a;
    if (m->DemandB()) ++n_b;
    if (m->Record().ValueOut[4] != 0.0) ++n_p;
  }

  if (n_a == 0 && n_b == 0 && m_system != 0) {
    for (CLogic_GUI_Control_WS_SYSTEM_MODUL* m : modules) m->SystemOff();
    m_system = 0;
  }

  out[0] = n_a;
  out[3] = n_b;

  if (m_system == 0 && ((out[0] != 0.0 && in[0] != 0.0) || out[3] != 0.0)) m_system = 1;
  if (in[0] == 0.0 && out[3] == 0.0) m_system = 0;
  out[1] = m_system;

  if (in[1] > in[2]) {
    m_blocking = 1;
  } else if (in[1] < in[2] - 1.0) {
    m_blocking = 0;
  }

  out[2] = (m_blocking != 0 || out[1] != 0.0 || n_p == 0) ? 0.0 : 1.0;

  for (CLogic_GUI_Control_WS_SYSTEM_MODUL* m : modules) {
    m->TakeFromControl(m_system != 0, m_blocking != 0, in[3], in[4], in[5]);
  }
  SendOutputs(false);
}
