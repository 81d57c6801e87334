// Blocks built on the server's local time (the host's clock):
//   DATUM (69): the date and time as output values, and the installation's
//               time server: KNX time and date telegrams every 60 s
//   UHR (70):   a weekday time switch at a set hour and minute
#pragma once

#include <cstdint>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_DATUM : public CLogic_GUI_Control {
 public:
  // Takes Zykl as its own resend period; the record's Zykl is 0, so the
  // base never resends out8 and out9.
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void SendDateTime(bool force);

  int32_t m_telegram_countdown = 0;
  uint32_t m_resend_period = 0;
  int32_t m_resend_countdown = 0;
};

class CLogic_GUI_Control_UHR : public CLogic_GUI_Control {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

 private:
  void CheckWindow();

  uint8_t m_in_window = 0;
};
