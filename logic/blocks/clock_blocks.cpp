// Clock and date blocks.
#include "logic/blocks/clock_blocks.h"

#include <ctime>
#include <memory>

#include "foundation/log.h"
#include "foundation/saturate.h"
#include "logic/blocks/block_telegram.h"
#include "logic/blocks/block_time.h"
#include "settings/eib_unit.h"

namespace {

constexpr uint8_t kEisTime = 3;
constexpr uint8_t kEisDate = 4;
constexpr uint8_t kKnxDateTimeLen = 4;

// Copies the three bytes into a zeroed buffer of the unit's value size and writes them as a 4-byte
// telegram. The result is returned, but the callers below ignore it.
bool send_knx(const CLogic_GUI_Control& block, const EibUnit& unit, uint8_t eis, const uint8_t (&bytes)[3]) {
  uint8_t data[kEibUnitValueSize] = {};
  data[0] = bytes[0];
  data[1] = bytes[1];
  data[2] = bytes[2];
  return block_send_telegram(block, unit, CMD_WRITE, eis, kKnxDateTimeLen, data);
}

// The 3 data bytes of the KNX time of day: day of the week (1 = Monday ..
// 7 = Sunday) x 32 + hour, minute, second.
void knx_time_bytes(const std::tm& local, uint8_t (&out)[3]) {
  // tm_wday counts Sunday as 0, so only Sunday is remapped. Example: Sunday 14:05 gives 7 x 32 +
  // 14 = 238 in the first byte, which still fits in a uint8_t.
  const int day = local.tm_wday == 0 ? 7 : local.tm_wday;
  out[0] = static_cast<uint8_t>(day * 32 + local.tm_hour);
  out[1] = static_cast<uint8_t>(local.tm_min);
  out[2] = static_cast<uint8_t>(local.tm_sec);
}

// The KNX date: day, month 1 .. 12, year within its century.
void knx_date_bytes(const std::tm& local, uint8_t (&out)[3]) {
  out[0] = static_cast<uint8_t>(local.tm_mday);
  out[1] = static_cast<uint8_t>(local.tm_mon + 1);
  // The second modulo keeps the result within 0 .. 99 even for a negative year. Example: tm_year
  // 124 gives 2024 and so 24.
  out[2] = static_cast<uint8_t>(((local.tm_year + 1900) % 100 + 100) % 100);
}

}  // namespace

// ---------------------------------------------------------------- DATUM

void CLogic_GUI_Control_DATUM::LoadConfig(const LogicBlockRecord& rec) {
  m_resend_period = qv::saturate_cast<uint32_t>(rec.Zykl);
  // The incoming record is const, so the zeroed Zykl goes into a copy that is handed to the base.
  auto copy = std::make_unique<LogicBlockRecord>(rec);
  copy->Zykl = 0.0;
  CLogic_GUI_Control::LoadConfig(*copy);
  // A countdown of 0 makes the first enabled OnTimer_1s send time and date at once.
  m_telegram_countdown = 0;
  // A period of 0 leaves this at 0, so the check in OnTimer_1s never fires and no forced resend
  // happens.
  m_resend_countdown = qv::saturate_cast<int32_t>(static_cast<double>(m_resend_period));
}

void CLogic_GUI_Control_DATUM::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_DATUM::SendDateTime(bool force) {
  // Only out0 .. out7 are sent here; out8 and out9 hold the times of the last telegrams.
  for (int i = 0; i <= 7; ++i) SendOutput(i, force);
}

void CLogic_GUI_Control_DATUM::DoVKE() { SendDateTime(false); }

void CLogic_GUI_Control_DATUM::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  double* out = m_rec.ValueOut;
  if (Input(0) == 0.0) {
    // Disabled: everything reads 0 and the 60 s count stands still.
    for (int i = 0; i <= 9; ++i) out[i] = 0.0;
    return;
  }
  // Values go out as struct tm holds them: out3 is 0 for Sunday, and out5 and out6 count from 0.
  const std::tm tm = block_local_now(*this);
  out[0] = tm.tm_sec;
  out[1] = tm.tm_min;
  out[2] = tm.tm_hour;
  out[3] = tm.tm_wday;
  out[4] = tm.tm_mday;
  out[5] = tm.tm_mon;
  out[6] = tm.tm_yday;
  out[7] = tm.tm_year + 1900;

  // After a send the countdown is 60, and each enabled tick takes one off it first. The 60th
  // following tick reaches 0 and sends again, so seconds with in0 at 0 do not count.
  if (m_telegram_countdown > 0) --m_telegram_countdown;
  if (m_telegram_countdown == 0) {
    const double now = static_cast<double>(block_now(*this));
    // Only outputs with a type and an address get a telegram.
    const EibUnit& time_unit = m_rec.EibUnitOut[8];
    if (time_unit.Eis_Typ != 0 && EibUnit_Has_Address(time_unit)) {
      uint8_t bytes[3];
      knx_time_bytes(tm, bytes);
      log_printf("LOGIC_GUI::send timeserver message\n");
      send_knx(*this, time_unit, kEisTime, bytes);
      out[8] = now;
    }
    const EibUnit& date_unit = m_rec.EibUnitOut[9];
    if (date_unit.Eis_Typ != 0 && EibUnit_Has_Address(date_unit)) {
      uint8_t bytes[3];
      knx_date_bytes(tm, bytes);
      log_printf("LOGIC_GUI::send dateserver message\n");
      send_knx(*this, date_unit, kEisDate, bytes);
      out[9] = now;
    }
    // The countdown restarts even when neither unit is configured.
    m_telegram_countdown = 60;
  }

  // Every m_resend_period enabled seconds, out0 .. out7 go out forced and the count starts again.
  // Unforced sends follow on every tick.
  if (m_resend_countdown > 0 && --m_resend_countdown == 0) {
    SendDateTime(true);
    m_resend_countdown = qv::saturate_cast<int32_t>(static_cast<double>(m_resend_period));
  }
  SendDateTime(false);
}

// ---------------------------------------------------------------- UHR

void CLogic_GUI_Control_UHR::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_in_window = 0;
}

void CLogic_GUI_Control_UHR::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

void CLogic_GUI_Control_UHR::DoVKE() { CheckWindow(); }

void CLogic_GUI_Control_UHR::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  CheckWindow();
}

void CLogic_GUI_Control_UHR::CheckWindow() {
  const std::tm tm = block_local_now(*this);
  // t and s are seconds since local midnight. Example: in1 7 and in2 30 give s = 27000, so the
  // window runs from 27000 to 27060 inclusive, which is 61 seconds.
  const int64_t t = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const int64_t s = static_cast<int64_t>(qv::saturate_cast<uint32_t>(Input(1))) * 3600 +
                    static_cast<int64_t>(qv::saturate_cast<uint32_t>(Input(2))) * 60;
  // Param_0 .. Param_6 enable the days by tm_wday, with Param_0 for Sunday.
  const int day = tm.tm_wday >= 0 && tm.tm_wday <= 6 ? tm.tm_wday : 0;
  const bool active = m_rec.Param[day] != 0.0 && Input(0) != 0.0 && s <= t && t <= s + 60;
  // m_in_window turns the window into edges. The on value goes out once on entering, and the off
  // value once on leaving, but only with UseValueOutOff set.
  if (active && m_in_window == 0) {
    m_rec.ValueOut[0] = m_rec.ValueOutOn;
    SendOutput(0, true);
  } else if (!active && m_in_window == 1 && m_rec.UseValueOutOff != 0) {
    m_rec.ValueOut[0] = m_rec.ValueOutOff;
    SendOutput(0, true);
  }
  m_in_window = active ? 1 : 0;
}
