// Meter blocks.
#include "logic/blocks/meter_blocks.h"

#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/blocks/block_time.h"
#include "logic/blocks/counter_file.h"
#include "settings/eib_unit.h"

namespace {

}  // namespace

// ---------------------------------------------------------------- AVR_TEMP

CLogic_GUI_Control_AVR_TEMP::~CLogic_GUI_Control_AVR_TEMP() { WriteFile(); }

void CLogic_GUI_Control_AVR_TEMP::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  counter_file_name_block(m_rec);
  // Param_0 is the window size in samples, at least 2; Param_1 is the sample interval in seconds,
  // 60 when not positive. Both corrections are written into the record.
  if (m_rec.Param[0] < 2.0) m_rec.Param[0] = 2.0;
  if (m_rec.Param[1] <= 0.0) m_rec.Param[1] = 60.0;
  // The first sample comes with the first tick; at 5.308 after one interval.
  m_interval = qv::kRelease5308 ? 0 : qv::saturate_cast<int32_t>(m_rec.Param[1]);
  m_samples.clear();
  // m_stored must be bound here, before OnPostCreate reads the stored average from it.
  m_stored.Bind(*this);
}

void CLogic_GUI_Control_AVR_TEMP::Show() {
  double sum = 0.0;
  for (double s : m_samples) sum += s;
  const double n = static_cast<double>(m_samples.size());
  // out0 is the window mean (0 when empty), out1 is 1 once the window holds at least Param_0
  // samples, and out2 is the sample count.
  m_rec.ValueOut[0] = n > 0.0 ? sum / n : 0.0;
  m_rec.ValueOut[1] = n >= m_rec.Param[0] ? 1.0 : 0.0;
  m_rec.ValueOut[2] = n;
}

void CLogic_GUI_Control_AVR_TEMP::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  const double average = m_stored.Read(m_rec.Name);
  // m_written mirrors what the file holds, so OnTimer_1s writes only after the average moves away
  // from it.
  m_written = average;
  // The stored average is the window's first sample, and so the average
  // shown until the next sample.
  m_samples.assign(1, average);
  Show();
  DoVKE();
}

void CLogic_GUI_Control_AVR_TEMP::DoVKE() {
  // While in2 is nonzero, each evaluation resets the window to the current in0, and OnTimer_1s
  // takes no samples.
  if (Input(2) != 0.0) {
    m_samples.assign(1, Input(0));
    Show();
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_AVR_TEMP::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // The interval counter advances only while in1 enables sampling; with Param_1 = 60 and a counter
  // starting at 0, the sample comes on the 60th enabled tick.
  if (Input(1) != 0.0 && Input(2) == 0.0 && ++m_interval >= m_rec.Param[1]) {
    m_samples.push_back(Input(0));
    Show();
    // Averaged first, dropped after: a full window averages Param_0 + 1.
    if (static_cast<double>(m_samples.size()) > m_rec.Param[0]) m_samples.pop_front();
    m_interval = 0;
    SendOutputs(false);
  }
  // What changed goes to the file once a minute: a crash loses at most that.
  if (counter_file_save_pass(*this) && m_rec.ValueOut[0] != m_written) WriteFile();
}

// ---------------------------------------------------------------- COUNTER_STWM

namespace {

constexpr const char* kStwmStart[CLogic_GUI_Control_COUNTER_STWM::kPeriods] = {
    "Stunde_Start", "Tag_Start", "Woche_Start", "Monat_Start", "Jahr_Start"};
// Key names in the counter file, one per period, indexed 0 hour, 1 day, 2 week, 3 month, 4 year,
// the same order that period_field uses.
constexpr const char* kStwmRunning[CLogic_GUI_Control_COUNTER_STWM::kPeriods] = {
    "Stunde_Aktuell", "Tag_Aktuell", "Woche_Aktuell", "Monat_Aktuell", "Jahr_Aktuell"};
constexpr const char* kStwmLast[CLogic_GUI_Control_COUNTER_STWM::kPeriods] = {"Stunde_Max", "Tag_Max", "Woche_Max",
                                                                              "Monat_Max", "Jahr_Max"};
constexpr const char* kStwmSeen[CLogic_GUI_Control_COUNTER_STWM::kPeriods] = {
    "Date_Old_Stunde", "Date_Old_Tag", "Date_Old_Woche", "Date_Old_Monat", "Date_Old_Jahr"};

// The local field whose change starts period i: hour, day of the year, day
// of the week, month, day of the year.
int period_field(int i, const std::tm& tm) {
  switch (i) {
    case 0:
      return tm.tm_hour;
    case 2:
      return tm.tm_wday;
    case 3:
      return tm.tm_mon;
    default:
      // Day (1) and year (4) both fall through to tm_yday; the year check then narrows its start
      // to day 0.
      return tm.tm_yday;
  }
}

// A changed field starts the period; the week only on a Monday and the year
// only on 1 January.
bool period_starts(int i, int last, const std::tm& tm) {
  if (period_field(i, tm) == last) return false;
  // tm_wday changes every day, so the week is taken only on a change to 1, which is Monday in
  // std::tm.
  if (i == 2) return tm.tm_wday == 1;
  if (i == 4) return tm.tm_yday == 0;
  return true;
}

}  // namespace

CLogic_GUI_Control_COUNTER_STWM::~CLogic_GUI_Control_COUNTER_STWM() { WriteFile(); }

void CLogic_GUI_Control_COUNTER_STWM::ReadFile() {
  // OnTimer_1s waits 10 seconds after each load, even when there is no file.
  m_start_delay = 10;
  // Without a path nothing is read and m_loaded stays false, so WriteFile writes nothing for this
  // block.
  if (m_file.empty()) return;
  CounterFile f(*this);
  const std::tm tm = block_local_now(*this);
  for (int i = 0; i < kPeriods; ++i) {
    m_start[i] = f.Get(m_rec.Name, kStwmStart[i], 0.0);
    m_rec.ValueOut[i] = f.Get(m_rec.Name, kStwmRunning[i], 0.0);
    m_rec.ValueOut[kPeriods + i] = f.Get(m_rec.Name, kStwmLast[i], 0.0);
    // A missing seen field defaults to the field's current value, so a first start does not count
    // as a period change.
    m_last_field[i] = f.GetInt(m_rec.Name, kStwmSeen[i], period_field(i, tm));
  }
  m_loaded = true;
}

void CLogic_GUI_Control_COUNTER_STWM::WriteFile() {
  // Writing only after a read keeps a block whose state was never loaded from overwriting its
  // file.
  if (!m_loaded) return;
  CounterFile f(*this);
  for (int i = 0; i < kPeriods; ++i) {
    f.Set(m_rec.Name, kStwmStart[i], m_start[i]);
    f.Set(m_rec.Name, kStwmRunning[i], m_rec.ValueOut[i]);
    f.Set(m_rec.Name, kStwmLast[i], m_rec.ValueOut[kPeriods + i]);
    f.SetInt(m_rec.Name, kStwmSeen[i], m_last_field[i]);
  }
  f.Save();
}

void CLogic_GUI_Control_COUNTER_STWM::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  counter_file_name_block(m_rec);
  // Only TypLogic 0 and 1 are kept; anything above 1 falls back to 0.
  if (m_rec.TypLogic > 1) m_rec.TypLogic = 0;
  // Taken once: a later change of the parameter waits for the next load.
  m_negative = !qv::kRelease5308 && m_rec.Param[1] != 0.0;
  m_prev_in1 = m_last_in0 = 0.0;
  m_loaded = false;
  m_file = counter_file_path(*this);
  ReadFile();
}

void CLogic_GUI_Control_COUNTER_STWM::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_COUNTER_STWM::DoVKE() {
  const double in0 = Input(0);
  const double in1 = Input(1);
  // m_last_in0 follows in0 only when in0's unit has Eis_Typ 0; OnTimer_10ms calls DoVKE whenever
  // in0 differs from it.
  if (m_rec.EibUnitIn[0].Eis_Typ == 0) m_last_in0 = in0;
  // A rising edge of in1 resets: all running and last-period outputs are zeroed, each period start
  // becomes in0, and the state is written to the file.
  if (in1 != 0.0 && m_prev_in1 == 0.0) {
    for (int i = 0; i < 2 * kPeriods; ++i) m_rec.ValueOut[i] = 0.0;
    for (double& s : m_start) s = in0;
    WriteFile();
    // Continue with the values as the file gives them back, and wait again.
    for (double& s : m_start) s = counter_file_round(s);
    m_start_delay = 10;
    // The zeroed outputs are sent forced, so unchanged values go out too.
    SendOutputs(true);
  }
  m_prev_in1 = in1;
}

void CLogic_GUI_Control_COUNTER_STWM::OnTimer_10ms() {
  if (m_rec.EibUnitIn[1].Eis_Typ == 0 && Input(0) != m_last_in0) DoVKE();
}

void CLogic_GUI_Control_COUNTER_STWM::OnTimer_1s() {
  // The delay counts down before the base tick; nothing is computed while it runs or while in0 has
  // no valid value.
  if (m_start_delay > 0) --m_start_delay;
  CLogic_GUI_Control::OnTimer_1s();
  if (m_start_delay > 0 || m_rec.ValueInValid[0] == 0) return;

  const double in0 = Input(0);
  double* out = m_rec.ValueOut;
  for (double& s : m_start) {
    // A start of 0 means none has been taken yet, so the first valid reading becomes the start and
    // the running values begin at 0 rather than at the full meter reading.
    if (s == 0.0) s = in0;
  }
  for (int i = 0; i < kPeriods; ++i) {
    if (PeakMode()) {
      if (in0 > out[i]) out[i] = in0;
    } else {
      // Outside peak mode, the running value is in0 minus the period's start: a start of 1200 and
      // in0 = 1234.5 give 34.5. A negative result is clipped to 0 unless m_negative is set.
      out[i] = in0 - m_start[i];
      if (!m_negative && out[i] < 0.0) out[i] = 0.0;
    }
  }
  const std::tm tm = block_local_now(*this);
  bool started = false;
  for (int i = 0; i < kPeriods; ++i) {
    if (period_starts(i, m_last_field[i], tm)) {
      // When a period starts, its running value moves into the last-period slot kPeriods + i
      // before the period restarts from in0.
      out[kPeriods + i] = out[i];
      m_start[i] = in0;
      if (PeakMode()) out[i] = in0;
      started = true;
    }
    // The field is refreshed on every tick, so each change starts its period only once.
    m_last_field[i] = period_field(i, tm);
  }
  // Written once the fields are current, so a restart within the period
  // does not start it a second time.
  if (started) WriteFile();
  SendOutputs(false);
}

// ---------------------------------------------------------------- COUNT_KWH_KW

void CLogic_GUI_Control_COUNT_KWH_KW::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_last_energy = 0.0;
  // No rate is computed until a first rising positive reading has set the stamp.
  m_stamped = false;
  m_stamp_ms = 0;
}

void CLogic_GUI_Control_COUNT_KWH_KW::DoVKE() {
  double& energy = m_rec.ValueOut[1];
  // out1 is the product of in0 and in1.
  energy = Input(0) * Input(1);
  if (energy != m_last_energy) {
    const int64_t now = block_mono_ms(*this);
    if (m_stamped) {
      // out0 is the rise per hour since the stamp: a rise of 0.5 over 1800000 ms (0.5 h) gives
      // 1.0. The hours > 0 test skips a second change within the same millisecond.
      const double hours = static_cast<double>(now - m_stamp_ms) / 3600000.0;
      if (hours > 0.0) m_rec.ValueOut[0] = (energy - m_last_energy) / hours;
    }
    // Only a rising positive reading moves the stamp.
    if (energy > 0.0 && m_last_energy > 0.0 && energy > m_last_energy) {
      m_stamp_ms = now;
      m_stamped = true;
    }
    m_last_energy = energy;
  }
  SendOutputs(false);
}

// ---------------------------------------------------------------- COUNT_WAERMELEIST

namespace {

// The default capacity of water, in single precision as it always was.
constexpr double kWaterCapacity = static_cast<double>(4.19f);

}  // namespace

CLogic_GUI_Control_COUNT_WAERMELEIST::~CLogic_GUI_Control_COUNT_WAERMELEIST() { WriteFile(); }

void CLogic_GUI_Control_COUNT_WAERMELEIST::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  counter_file_name_block(m_rec);
  m_seconds = m_step_power = 0.0;
  m_prev_in4 = 0.0;
  m_rec.StateByte = 0;
  m_rec.Counter0 = m_rec.Counter1 = 0;
  m_stored.Bind(*this);
  m_rec.ValueOut[1] = m_stored.Read(m_rec.Name);
  // m_last_saved starts equal to the restored energy, so no write happens before the energy
  // changes.
  m_last_saved = m_rec.ValueOut[1];
}

void CLogic_GUI_Control_COUNT_WAERMELEIST::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_COUNT_WAERMELEIST::DoVKE() {
  const double in4 = Input(4);
  // A rising edge of in4 zeroes the power and the energy, writes the file, and sends the outputs
  // forced.
  if (in4 != 0.0 && m_prev_in4 == 0.0) {
    m_rec.ValueOut[0] = m_rec.ValueOut[1] = 0.0;
    WriteFile();
    m_last_saved = m_rec.ValueOut[1];
    SendOutputs(true);
  }
  m_prev_in4 = in4;
}

void CLogic_GUI_Control_COUNT_WAERMELEIST::Integrate() {
  // The energy grows by power times seconds over 3600: a power of 2 held for 1800 s adds 1.0.
  m_rec.ValueOut[1] += m_rec.ValueOut[0] * m_seconds / 3600.0;
  m_seconds = 0.0;
  m_step_power = m_rec.ValueOut[0];
}

void CLogic_GUI_Control_COUNT_WAERMELEIST::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  double* out = m_rec.ValueOut;
  double* p = m_rec.Param;
  bool valid = m_rec.ValueInValid[0] && m_rec.ValueInValid[1] && m_rec.ValueInValid[2];
  // in3 = 0 disables the meter: power 0, state invalid, and no time accrues.
  if (Input(3) == 0.0) {
    out[0] = 0.0;
    valid = false;
  }
  if (valid) {
    for (int k = 1; k <= 3; ++k) {
      // Scale factors Param_1 to Param_3 of 0 become 1, and the change is written into the record.
      if (p[k] == 0.0) p[k] = 1.0;
    }
    const double capacity = p[0] == 0.0 ? kWaterCapacity : p[0];
    const double flow = Input(0) * p[1];
    const double back = Input(1) * p[2];
    const double rate = Input(2) * p[3];
    // With flow 60, return 40, rate 1800 and the default capacity: 1800 × 4.19 × 20 / 3600 = 41.9.
    out[0] = rate * capacity * (flow - back) / 3600.0;
    out[2] = flow;
    out[3] = back;
    out[4] = rate;
  }
  m_rec.StateByte = valid ? 1 : 0;
  SendOutputs(false);

  // Only valid seconds count toward the energy.
  if (valid) m_seconds += 1.0;
  // A new power counts for the whole interval since the last step.
  if (out[0] != m_step_power && m_seconds > 0.0) Integrate();
  // The post-increment fires when the old value is 61, so the forced send and the integration come
  // every 62nd tick.
  if (m_rec.Counter0++ > 60) {
    if (m_seconds > 0.0) Integrate();
    SendOutputs(true);
    m_rec.Counter0 = 0;
  }
  if (m_rec.Counter1++ > 3600) m_rec.Counter1 = 0;
  // The energy goes to the file once a minute when it changed: a crash
  // loses at most that.
  if (counter_file_save_pass(*this) && out[1] != m_last_saved) {
    WriteFile();
    m_last_saved = out[1];
  }
}

// ---------------------------------------------------------------- COUNT_UP_DOWN

void CLogic_GUI_Control_COUNT_UP_DOWN::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_prev_in1 = m_prev_in2 = 0.0;
}

void CLogic_GUI_Control_COUNT_UP_DOWN::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  // The count starts at in4, which is also its reset and reload value.
  m_rec.ValueOut[1] = Input(4);
}

void CLogic_GUI_Control_COUNT_UP_DOWN::Threshold(bool up) {
  // Without a used in3 there is no threshold, and out0 keeps its value.
  if (!InputUsed(3)) return;
  double& count = m_rec.ValueOut[1];
  const bool reached = up ? count >= Input(3) : count <= Input(3);
  if (reached) {
    m_rec.ValueOut[0] = m_rec.ValueOutOn;
    // With Param_0 set, reaching the threshold reloads the count from in4, so the counter repeats.
    if (m_rec.Param[0] != 0.0) count = Input(4);
  } else {
    m_rec.ValueOut[0] = m_rec.ValueOutOff;
  }
}

void CLogic_GUI_Control_COUNT_UP_DOWN::DoVKE() {
  double& count = m_rec.ValueOut[1];
  const double in1 = Input(1);
  if (in1 != 0.0 && m_prev_in1 == 0.0) {
    // The step is in1's value, not 1; in7, when used, caps the count, just as in6 floors it going
    // down.
    count += in1;
    if (InputUsed(7) && count > Input(7)) count = Input(7);
    Threshold(true);
  }
  m_prev_in1 = in1;
  const double in2 = Input(2);
  if (in2 != 0.0 && m_prev_in2 == 0.0) {
    count -= in2;
    if (InputUsed(6) && count < Input(6)) count = Input(6);
    Threshold(false);
  }
  m_prev_in2 = in2;
  // While in5 is nonzero, every evaluation holds the count at in4 and out0 at the off value.
  if (Input(5) != 0.0) {
    m_rec.ValueOut[0] = m_rec.ValueOutOff;
    count = Input(4);
  }
  SendOutputs(false);
}
