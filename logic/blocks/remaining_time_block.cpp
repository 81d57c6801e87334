// The remaining-time block.
#include "logic/blocks/remaining_time_block.h"

#include <cmath>
#include <cstdint>

#include "foundation/saturate.h"
#include "logic/blocks/block_telegram.h"
#include "logic/blocks/counter_file.h"
#include "settings/eib_unit.h"

namespace {

constexpr double kDay = 86400.0;

}  // namespace

// Saves out1 through m_stored as the block is destroyed.
CLogic_GUI_Control_R_TIMER::~CLogic_GUI_Control_R_TIMER() { WriteFile(); }

void CLogic_GUI_Control_R_TIMER::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  counter_file_name_block(m_rec);
  m_last_saved = 0.0;
  // Counter0 and Counter1 count seconds for the display refresh and the periodic re-send of out1
  // in OnTimer_1s; clearing them here restarts both cycles on every load.
  m_rec.Counter0 = m_rec.Counter1 = 0;
  m_stored.Bind(*this);
}

void CLogic_GUI_Control_R_TIMER::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  m_rec.ValueOut[1] = m_stored.Read(m_rec.Name);
  // Setting m_last_saved to the value just read means the once-a-minute pass writes only after
  // out1 has really moved.
  m_last_saved = m_rec.ValueOut[1];
}

void CLogic_GUI_Control_R_TIMER::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

void CLogic_GUI_Control_R_TIMER::DoVKE() { SendOutputs(false); }

void CLogic_GUI_Control_R_TIMER::Display() {
  const double left = m_rec.ValueOut[1];
  // For example, out1 = 200000 s gives out2 = floor(200000 / 86400) = 2 and out3 = (200000 %
  // 86400) / 3600 = 27200 / 3600 = 7.
  m_rec.ValueOut[2] = std::floor(left / kDay);
  m_rec.ValueOut[3] = static_cast<double>((qv::saturate_cast<uint32_t>(left) % 86400u) / 3600u);
  SendOutput(2, false);
  SendOutput(3, false);
}

bool CLogic_GUI_Control_R_TIMER::OnNetvar(TelegramRecord t) {
  // The base class returns false when the telegram does not concern this block; nothing below runs
  // then.
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;
  const LogicBlockData& r = m_rec;
  double& out0 = m_rec.ValueOut[0];
  double& out1 = m_rec.ValueOut[1];
  auto to = [&](int i) { return EibUnit_Match_Any(r.EibUnitIn[i], t.dst_addr); };

  // Each input is tested on its own, so one address bound to several inputs runs every matching
  // branch in this order.
  if (to(0) && Input(0) != 0.0) {  // start a new interval
    if (m_rec.UseValueOutOff != 0) {
      out0 = m_rec.ValueOutOff;
      SendOutput(0, true);
    }
    out1 = Input(2) * kDay;
    WriteFile();
    SendOutput(1, false);
    Display();
    // Writes 0 to the unit of in1, so a later start does not meet a stale expire request.
    block_send_write(*this, m_rec.EibUnitIn[1], 0.0);
  }
  if (to(1) && Input(1) != 0.0) {  // expire now
    out0 = m_rec.ValueOutOn;
    SendOutput(0, true);
    out1 = 0.0;
    WriteFile();
    SendOutput(1, false);
    Display();
    block_send_write(*this, m_rec.EibUnitIn[0], 0.0);
  }
  // A zero value only refreshes the display; a new interval is not written here but by the
  // once-a-minute pass.
  if (to(2)) {  // interval in days
    if (Input(2) != 0.0) {
      out1 = Input(2) * kDay;
      SendOutput(1, false);
    }
    Display();
  }
  if (to(3)) {  // one day more
    if (Input(3) != 0.0) {
      out1 += kDay;
      SendOutput(1, false);
    }
    Display();
  }
  if (to(4)) {  // one day less
    if (Input(4) != 0.0) {
      // Clamped at zero, so 3600 s left minus a day gives 0, not -82800.
      out1 = out1 - kDay < 0.0 ? 0.0 : out1 - kDay;
      SendOutput(1, false);
    }
    Display();
  }
  return true;
}

void CLogic_GUI_Control_R_TIMER::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  double& out1 = m_rec.ValueOut[1];
  // out0 switches on the second out1 reaches zero; after that out1 > 0 fails and it is not
  // switched again.
  if (Input(0) != 0.0 && out1 > 0.0) {
    out1 -= 1.0;
    if (out1 <= 0.0) {
      m_rec.ValueOut[0] = m_rec.ValueOutOn;
      SendOutput(0, true);
    }
  }
  // Post-increment: the test sees 51 on the 52nd tick, so the display refreshes every 52 s and
  // out1 is re-sent every 3602 s.
  if (m_rec.Counter0++ > 50) {
    Display();
    m_rec.Counter0 = 0;
  }
  if (m_rec.Counter1++ > 3600) {
    SendOutput(1, false);
    m_rec.Counter1 = 0;
  }
  // The time left goes to the file once a minute when it changed: a crash
  // loses at most that.
  if (counter_file_save_pass(*this) && out1 != m_last_saved) WriteFile();
}
