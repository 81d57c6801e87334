// The multi-mode counter (Typ 10): pulse counts, pulses per period, run
// times, sums, averages, maxima and minima, consumption per period from a
// meter reading and energy from a power value. out0 and out1 and the mode's
// work values S1 .. S4 are kept in the counter file (counter_file.h).
//
// Run times and energy integrate over the monotonic clock: setting the date
// neither shortens nor stretches a run. Counts that changed are written once
// a minute (the list's save pass), at a reset and at every close.
#pragma once

#include <cstdint>
#include <string>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_COUNTER : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_COUNTER() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  // Writes the counter file (every close of the logic deletes the blocks:
  // a restart of the logic, a re-initialisation, the server's stop).
  ~CLogic_GUI_Control_COUNTER() override;

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void OnStartValues() override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_10ms() override;
  void OnTimer_1s() override;

  enum Mode {
    kPulses = 0,
    kPulsesPerPeriod = 1,
    kRunTimeSteps = 2,
    kRunTime = 3,
    kSum = 4,
    kAveragePeriod = 5,
    kAverageCount = 6,
    kMaximum = 7,
    kMinimum = 8,
    kConsumption = 9,
    kEnergy = 10,
  };

 private:
  void ReadFile();
  void WriteFile();
  // The values as last read from or written to the file, and whether they
  // changed since.
  void TakeWritten();
  bool CountsChanged() const;
  // The current local hour, day of the year or second, as Param_1 picks
  // for the average over a time period.
  int TimeUnit() const;
  // Whole seconds since the stamp on the monotonic clock; the stamp moves
  // on by them, so fractions carry over to the next step.
  int64_t TakeSeconds();
  void StartStamp();

  double S[4] = {};  // S1 .. S4
  double m_written[6] = {};   // out0, out1, S1 .. S4 as the file holds them
  double m_last_saved = 0.0;  // out1 as the file holds it
  double m_prev_in0 = 0.0;
  double m_prev_in1 = 0.0;
  double m_last_sum = 0.0;      // mode 4
  double m_last_average = 0.0;  // mode 5
  double m_last_power = 0.0;    // mode 10
  bool m_running = false;       // modes 2, 3, 10: a stamp is set
  int64_t m_stamp_ms = 0;
  int m_last_time_unit = 0;
  uint8_t m_seed = 0;       // modes 7, 8: out0 holds a measured value
  int32_t m_count_121 = 0;  // mode 10 periodic integration
  bool m_loaded = false;    // the values came from the counter file
  std::string m_file;
};
