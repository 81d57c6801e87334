// The remaining-time block (Typ 40): counts a long interval (days, such as a
// service or filter interval) down in seconds while in0 is non-zero, shows
// it in days and hours, switches out0 when it has run out, and keeps the
// remaining time (out1) in the counter file (counter_file.h), written once a
// minute while it changes. Its inputs act on telegrams that carry a
// non-zero value.
#pragma once

#include "logic/blocks/counter_file.h"
#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_R_TIMER : public CLogic_GUI_Control {
 public:
  // Its inputs act on every non-zero telegram: a published value is none.
  CLogic_GUI_Control_R_TIMER() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  // Writes out1 to the counter file, when the block read it there.
  ~CLogic_GUI_Control_R_TIMER() override;

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;

 private:
  // out2 (whole days) and out3 (hours of the last started day) from out1.
  void Display();

  void WriteFile() {
    m_stored.Write(m_rec.Name, m_rec.ValueOut[1]);
    m_last_saved = m_rec.ValueOut[1];
  }

  double m_last_saved = 0.0;  // out1 as the file holds it
  StoredValue m_stored;
};
