// The multi-mode counter and its entries in the counter file.
#include "logic/blocks/counter_block.h"

#include <ctime>

#include "logic/blocks/block_time.h"
#include "logic/blocks/counter_file.h"
#include "settings/eib_unit.h"

namespace {

// "Actual_0" holds this when out0 was never stored.
constexpr double kNotStored = 123456789.0;

constexpr const char* kWorkSections[4] = {"Param_1", "Param_2", "Param_3", "Param_4"};

// Seconds of one period step: 1, 3600 or 86400 by the unit in Param_1.
double period_unit(double unit) {
  if (unit == 1.0) return 3600.0;
  if (unit == 2.0) return 86400.0;
  return 1.0;
}

}  // namespace

CLogic_GUI_Control_COUNTER::~CLogic_GUI_Control_COUNTER() { WriteFile(); }

void CLogic_GUI_Control_COUNTER::StartStamp() {
  m_stamp_ms = block_mono_ms(*this);
  m_running = true;
}

int64_t CLogic_GUI_Control_COUNTER::TakeSeconds() {
  const int64_t now = block_mono_ms(*this);
  const int64_t dt = now - m_stamp_ms;
  if (dt <= 0) {
    // Time that ran backwards adds nothing; the measurement starts again.
    m_stamp_ms = now;
    return 0;
  }
  const int64_t s = dt / 1000;
  m_stamp_ms += s * 1000;
  return s;
}

int CLogic_GUI_Control_COUNTER::TimeUnit() const {
  const std::tm tm = block_local_now(*this);
  if (m_rec.Param[1] == 1.0) return tm.tm_hour;
  if (m_rec.Param[1] == 2.0) return tm.tm_yday;
  return tm.tm_sec;
}

void CLogic_GUI_Control_COUNTER::ReadFile() {
  if (m_file.empty()) return;
  CounterFile f(*this);
  m_rec.ValueOut[1] = f.Get("Actual", m_rec.Name, 0.0);
  const double out0 = f.Get("Actual_0", m_rec.Name, kNotStored);
  m_seed = out0 != kNotStored ? 1 : 0;
  m_rec.ValueOut[0] = m_seed ? out0 : 0.0;
  for (int k = 0; k < 4; ++k) S[k] = f.Get(kWorkSections[k], m_rec.Name, 0.0);
  m_loaded = true;
  TakeWritten();
}

void CLogic_GUI_Control_COUNTER::WriteFile() {
  // Only what was loaded goes back: a block without a file keeps nothing.
  if (!m_loaded) return;
  CounterFile f(*this);
  f.Set("Actual", m_rec.Name, m_rec.ValueOut[1]);
  f.Set("Actual_0", m_rec.Name, m_rec.ValueOut[0]);
  for (int k = 0; k < 4; ++k) f.Set(kWorkSections[k], m_rec.Name, S[k]);
  f.Save();
  TakeWritten();
}

void CLogic_GUI_Control_COUNTER::TakeWritten() {
  m_written[0] = m_rec.ValueOut[0];
  m_written[1] = m_rec.ValueOut[1];
  for (int k = 0; k < 4; ++k) m_written[2 + k] = S[k];
  m_last_saved = m_rec.ValueOut[1];
}

bool CLogic_GUI_Control_COUNTER::CountsChanged() const {
  if (m_rec.ValueOut[0] != m_written[0] || m_rec.ValueOut[1] != m_written[1]) return true;
  // The seconds a period has run (S1 of modes 1, 5 and 9) change every
  // second; lost in a crash they only move the period's end, so they are
  // written with the counts but are no reason to write.
  const int mode = m_rec.TypLogic;
  const bool s1_clock = mode == kPulsesPerPeriod || mode == kAveragePeriod || mode == kConsumption;
  for (int k = s1_clock ? 1 : 0; k < 4; ++k) {
    if (S[k] != m_written[2 + k]) return true;
  }
  return false;
}

void CLogic_GUI_Control_COUNTER::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  counter_file_name_block(m_rec);
  for (double& s : S) s = 0.0;
  m_prev_in0 = m_prev_in1 = 0.0;
  m_last_sum = m_last_average = m_last_power = 0.0;
  m_running = false;
  m_stamp_ms = 0;
  m_seed = 0;
  m_count_121 = 0;
  m_rec.Counter0 = m_rec.Counter1 = 0;
  m_last_time_unit = TimeUnit();
  m_file = counter_file_path(*this);
  ReadFile();
  m_last_saved = 0.0;
}

void CLogic_GUI_Control_COUNTER::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_COUNTER::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // The first maximum or minimum after a start replaces the stored one.
  m_seed = 0;
  DoVKE();
}

void CLogic_GUI_Control_COUNTER::OnStartValues() {
  // Neither a pulse, a reset, a new sample nor a new sum.
  m_prev_in0 = m_last_average = m_last_sum = Input(0);
  m_prev_in1 = Input(1);
}

void CLogic_GUI_Control_COUNTER::DoVKE() {
  const double in0 = Input(0);
  const double in1 = Input(1);
  const bool valid = m_rec.ValueInValid[0] != 0;
  m_rec.StateByte = valid ? 1 : 0;
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  const bool linked = m_rec.EibUnitIn[0].Eis_Typ == 0;

  if (valid) {
    switch (m_rec.TypLogic) {
      case kPulses:
        if (in0 != 0.0 && m_prev_in0 == 0.0) {
          out0 += 1.0;
          out1 += 1.0;
        }
        break;
      case kPulsesPerPeriod:
        if (in0 != 0.0 && m_prev_in0 == 0.0) out0 += 1.0;
        break;
      case kRunTimeSteps:
      case kRunTime:
        if (in0 != 0.0 && !m_running) {
          StartStamp();
        } else if (in0 == 0.0 && m_running) {
          out1 += static_cast<double>(TakeSeconds());
          out0 = 0.0;
          m_running = false;
          if (m_rec.TypLogic == kRunTimeSteps && out1 != m_last_saved) WriteFile();
        }
        break;
      case kAveragePeriod:
        if (in0 != m_last_average) {
          S[1] += in0;
          S[2] += 1.0;
          out0 = S[1] / S[2];
          m_last_average = in0;
        }
        break;
      case kMaximum:
        if (linked && in0 > out0) out0 = in0;
        break;
      case kMinimum:
        if (linked && in0 < out0) out0 = in0;
        break;
      case kEnergy:
        if (!m_running) {
          StartStamp();
        } else if (in0 != m_last_power) {
          const int64_t s = TakeSeconds();
          if (s >= 1) {
            out0 = m_last_power * static_cast<double>(s) / 3600.0;
            out1 += out0;
            m_count_121 = 0;
          }
        }
        m_last_power = in0;
        break;
      default:
        break;
    }
  }
  m_prev_in0 = in0;

  if (in1 != 0.0 && m_prev_in1 == 0.0) {
    switch (m_rec.TypLogic) {
      case kMaximum:
      case kMinimum:
        out1 = out0;
        out0 = in0;
        break;
      case kConsumption:
        S[1] = in0;
        out0 = out1 = 0.0;
        S[0] = 0.0;
        break;
      case kAveragePeriod:
        S[0] = S[1] = S[2] = 0.0;
        out1 = out0;
        out0 = 0.0;
        break;
      default:
        out0 = out1 = 0.0;
        break;
    }
    WriteFile();
    // Every value continues as the file holds it, in its "%f" form.
    out0 = counter_file_round(out0);
    out1 = counter_file_round(out1);
    for (double& s : S) s = counter_file_round(s);
    if (m_loaded) m_seed = 1;
    TakeWritten();
    SendOutputs(true);
  }
  m_prev_in1 = in1;
  SendOutputs(false);
}

bool CLogic_GUI_Control_COUNTER::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (!matched || t.cmd == CMD_READ || !EibUnit_Match_Any(m_rec.EibUnitIn[0], t.dst_addr)) return matched;
  const double in0 = Input(0);
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  const bool typed = m_rec.EibUnitIn[0].Eis_Typ != 0;
  switch (m_rec.TypLogic) {
    case kSum:
      // Every telegram counts, a repeated value too.
      out0 = in0;
      out1 += in0;
      m_last_sum = in0;
      break;
    case kAverageCount:
      S[1] += in0;
      S[0] += 1.0;
      out0 = S[1] / S[0];
      if (S[0] >= m_rec.Param[0]) {
        out1 = out0;
        S[0] = S[1] = 0.0;
      }
      break;
    case kMaximum:
    case kMinimum:
      if (!typed) break;
      if (m_seed == 0) out0 = in0;
      m_seed = 1;
      if (m_rec.TypLogic == kMaximum ? in0 > out0 : in0 < out0) out0 = in0;
      break;
    default:
      break;
  }
  return true;
}

void CLogic_GUI_Control_COUNTER::OnTimer_10ms() {
  // A sum fed by another block counts each new value once.
  if (m_rec.TypLogic != kSum || m_rec.EibUnitIn[0].Eis_Typ != 0) return;
  const double in0 = Input(0);
  if (in0 == m_last_sum) return;
  m_rec.ValueOut[0] = in0;
  m_rec.ValueOut[1] += in0;
  m_last_sum = in0;
}

void CLogic_GUI_Control_COUNTER::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  const double in0 = Input(0);

  switch (m_rec.TypLogic) {
    case kPulsesPerPeriod:
      if (m_rec.Param[0] < 1.0) m_rec.Param[0] = 3600.0;
      S[0] += 1.0;
      if (S[0] >= m_rec.Param[0] * period_unit(m_rec.Param[1])) {
        out1 = out0;
        out0 = 0.0;
        S[0] = 0.0;
      }
      break;
    case kRunTimeSteps:
    case kRunTime:
      if (m_running) out0 += 1.0;
      break;
    case kAveragePeriod: {
      if (m_rec.Param[0] < 1.0) m_rec.Param[0] = 3600.0;
      const int unit = TimeUnit();
      if ((m_rec.Param[1] != 1.0 && m_rec.Param[1] != 2.0) || unit != m_last_time_unit) S[0] += 1.0;
      m_last_time_unit = unit;
      // The first period shows its running average.
      if (S[2] > 0.0 && out1 == 0.0) out1 = out0;
      if (S[0] >= m_rec.Param[0]) {
        if (S[2] > 0.0) {
          out1 = S[1] / S[2];
          S[1] = out1;
        } else {
          out1 = 0.0;
          S[1] = in0;
        }
        // The next period starts with one sample: the last average or the
        // current value.
        S[0] = 0.0;
        S[2] = 1.0;
        out0 = 0.0;
      }
      break;
    }
    case kConsumption:
      if (m_rec.ValueInValid[0] == 0) break;
      out0 = in0 - S[1];
      if (m_rec.Param[0] < 1.0) m_rec.Param[0] = 3600.0;
      S[0] += 1.0;
      if (S[0] >= m_rec.Param[0] * period_unit(m_rec.Param[1])) {
        out1 = in0 - S[1];
        S[1] = in0;
        S[0] = 0.0;
      }
      break;
    default:
      break;
  }

  if (m_rec.Counter1++ >= 3600) {
    m_rec.Counter1 = 0;
    SendOutputs(true);
  }
  // What changed goes to the file once a minute: a crash loses at most that.
  if (m_loaded && counter_file_save_pass(*this) && CountsChanged()) WriteFile();
  if (m_rec.Counter0++ > 59) {
    if (m_rec.TypLogic == kRunTimeSteps && m_running) out1 += static_cast<double>(TakeSeconds());
    m_rec.Counter0 = 0;
  }
  if (m_count_121++ > 119) {
    if (m_rec.TypLogic == kEnergy && m_running) {
      const int64_t s = TakeSeconds();
      out0 = in0 * static_cast<double>(s) / 3600.0;
      out1 += out0;
      m_last_power = in0;
    }
    m_count_121 = 0;
  }
  SendOutputs(false);
}
