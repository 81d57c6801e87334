// Blocks that derive values from meters and measurements:
//   AVR_TEMP (96):           moving average over a window of samples
//   COUNTER_STWM (74):       consumption (or peak) per hour, day, week,
//                            month and year
//   COUNT_KWH_KW (103):      power from an energy meter reading
//   COUNT_WAERMELEIST (9):   heat meter: power and energy from flow,
//                            temperatures and flow rate
//   COUNT_UP_DOWN (89):      up/down counter with threshold and limits
// AVR_TEMP, COUNTER_STWM and COUNT_WAERMELEIST keep their values in the
// counter file (counter_file.h); each writes back only what it read there:
// the average and the energy once a minute when they changed, the periods
// when one starts, and everything at every close.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "logic/blocks/counter_file.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_AVR_TEMP : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_AVR_TEMP() { m_name_is_path = true; }
  ~CLogic_GUI_Control_AVR_TEMP() override;

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void WriteFile() {
    m_stored.Write(m_rec.Name, m_rec.ValueOut[0]);
    m_written = m_rec.ValueOut[0];
  }
  // out0 .. out2 from the samples held.
  void Show();

  std::deque<double> m_samples;  // oldest first
  int32_t m_interval = 0;
  double m_written = 0.0;  // the average as the file holds it
  StoredValue m_stored;    // the average
};

class CLogic_GUI_Control_COUNTER_STWM : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_COUNTER_STWM() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  ~CLogic_GUI_Control_COUNTER_STWM() override;

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void OnStartValues() override { m_prev_in1 = Input(1); }
  void DoVKE() override;
  void OnTimer_10ms() override;
  void OnTimer_1s() override;

  static constexpr int kPeriods = 5;  // hour, day, week, month, year

 private:
  void ReadFile();
  void WriteFile();
  bool PeakMode() const { return m_rec.TypLogic == 1; }

  double m_start[kPeriods] = {};  // meter reading at each period's start
  int m_last_field[kPeriods] = {};
  int32_t m_start_delay = 0;
  double m_prev_in1 = 0.0;
  double m_last_in0 = 0.0;
  bool m_negative = false;  // negative consumption is shown as it is
  bool m_loaded = false;
  std::string m_file;
};

class CLogic_GUI_Control_COUNT_KWH_KW : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void DoVKE() override;

 private:
  double m_last_energy = 0.0;
  bool m_stamped = false;
  int64_t m_stamp_ms = 0;  // monotonic
};

class CLogic_GUI_Control_COUNT_WAERMELEIST : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_COUNT_WAERMELEIST() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  ~CLogic_GUI_Control_COUNT_WAERMELEIST() override;

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void OnStartValues() override { m_prev_in4 = Input(4); }
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void WriteFile() { m_stored.Write(m_rec.Name, m_rec.ValueOut[1]); }
  // The energy of the seconds since the last step at the current power.
  void Integrate();

  double m_seconds = 0.0;
  double m_step_power = 0.0;
  double m_last_saved = 0.0;
  double m_prev_in4 = 0.0;
  StoredValue m_stored;  // the energy
};

class CLogic_GUI_Control_COUNT_UP_DOWN : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_COUNT_UP_DOWN() { m_keeps_state = true; }
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void OnStartValues() override {
    m_prev_in1 = Input(1);
    m_prev_in2 = Input(2);
  }
  void DoVKE() override;

 private:
  // The threshold test after a step; `up` gives its direction.
  void Threshold(bool up);

  double m_prev_in1 = 0.0;
  double m_prev_in2 = 0.0;
};
