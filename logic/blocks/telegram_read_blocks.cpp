// Telegram read and cyclic write blocks.
#include "logic/blocks/telegram_read_blocks.h"

#include "foundation/saturate.h"
#include "logic/blocks/block_telegram.h"
#include "settings/eib_unit.h"

namespace {

// Turns a parameter or input into a whole count of seconds or 100 ms ticks for the counters below.
int32_t whole(double v) { return qv::saturate_cast<int32_t>(v); }

}  // namespace

// ---------------------------------------------------------------- TGM_READ_1

void CLogic_GUI_Control_TGM_READ_1::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // m_prev_in0 starts at 0, so in mode 0 a non-zero in0 at the first evaluation counts as a rising
  // edge and sends a read.
  m_prev_in0 = 0.0;
  m_rec.Counter0 = 0;
}

// Each read request adds one to out0, so out0 counts the requests sent on edges and changes. Mode
// 3 instead overwrites out0 with the seconds left.
void CLogic_GUI_Control_TGM_READ_1::Read() {
  block_send_read(*this, m_rec.EibUnitIn[1]);
  m_rec.ValueOut[0] += 1.0;
}

void CLogic_GUI_Control_TGM_READ_1::DoVKE() {
  const double in0 = Input(0);
  bool trigger = false;
  // TypLogic 0 reads on a rising in0, 1 on a falling in0, and 2 on any change. Any other mode only
  // sends the outputs and leaves m_prev_in0 untouched.
  switch (m_rec.TypLogic) {
    case 0:
      trigger = in0 != 0.0 && m_prev_in0 == 0.0;
      break;
    case 1:
      trigger = in0 == 0.0 && m_prev_in0 != 0.0;
      break;
    case 2:
      trigger = in0 != m_prev_in0;
      break;
    default:
      SendOutputs(false);
      return;
  }
  if (trigger) Read();
  // Stored after the test so the next evaluation compares against this value. In mode 2, in0 going
  // from 3 to 5 triggers, and 5 to 5 does not.
  m_prev_in0 = in0;
  SendOutputs(false);
}

void CLogic_GUI_Control_TGM_READ_1::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (m_rec.TypLogic != 3) return;
  const double period = Input(0);
  // Counter0 counts seconds up to the period in in0. With in0 = 10, the tenth tick sends the read
  // and resets the count, and out0 shows 10 - Counter0: 9 after the first tick, 10 right after a
  // read. A period of 0 or less reads on every tick.
  if (++m_rec.Counter0 >= period) {
    block_send_read(*this, m_rec.EibUnitIn[1]);
    m_rec.Counter0 = 0;
  }
  m_rec.ValueOut[0] = period - m_rec.Counter0;
  SendOutputs(false);
}

// ---------------------------------------------------------------- TGM_READ_16

void CLogic_GUI_Control_TGM_READ_16::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // Each target's EIS type is copied aside before it is cleared in the block's own output unit,
  // because ReadTarget needs it to put the type back on a copy of the unit.
  for (int i = 0; i < kLogicSlots; ++i) {
    m_target_eis[i] = m_rec.EibUnitOut[i].Eis_Typ;
    if (m_target_eis[i] != 0) m_rec.OwnUnit(LogicOutSlot(i)).Eis_Typ = 0;
  }
  m_prev_in0 = 0.0;
  m_delay = 0;
  m_stagger = 0;
  m_stagger_index = 0;
  m_rec.Counter0 = 0;
}

void CLogic_GUI_Control_TGM_READ_16::ReadTarget(int i) {
  // in1 non-zero drops the request rather than postponing it. This holds for staggered reads and
  // delayed reads too; the stagger index still moves on.
  if (Input(1) != 0.0) return;  // inhibited
  EibUnit unit = m_rec.EibUnitOut[i];
  unit.Eis_Typ = m_target_eis[i];
  block_send_read(*this, unit);
}

void CLogic_GUI_Control_TGM_READ_16::ReadAll() {
  // Param_1 > 0 starts the staggered sequence at slot 0. A ReadAll while a sequence runs restarts
  // it at slot 0, and a value that converts below 1 is raised to 1 tick.
  if (m_rec.Param[1] > 0.0) {
    m_stagger = whole(m_rec.Param[1]);
    if (m_stagger < 1) m_stagger = 1;
    m_stagger_index = 0;
    return;
  }
  // At once: every target, out0 included, as the staggered reading does.
  for (int i = 0; i < kLogicSlots; ++i) ReadTarget(i);
}

void CLogic_GUI_Control_TGM_READ_16::Trigger() {
  // Param_0 > 0 arms a delay in seconds that OnTimer_1s counts down. A trigger while the delay is
  // armed restarts it instead of adding a second read.
  if (m_rec.Param[0] > 0.0) {
    m_delay = whole(m_rec.Param[0]);
    if (m_delay < 1) m_delay = 1;
  } else {
    ReadAll();
  }
}

void CLogic_GUI_Control_TGM_READ_16::DoVKE() {
  const double in0 = Input(0);
  // Only modes 0 and 1 look at in0 edges. Modes 2 to 4 trigger from telegrams or the seconds tick,
  // so m_prev_in0 is not tracked for them.
  if (m_rec.TypLogic == 0 || m_rec.TypLogic == 1) {
    const bool rising = in0 != 0.0 && m_prev_in0 == 0.0;
    const bool falling = in0 == 0.0 && m_prev_in0 != 0.0;
    if ((m_rec.TypLogic == 0 && rising) || (m_rec.TypLogic == 1 && falling)) Trigger();
    m_prev_in0 = in0;
  }
  SendOutputs(false);
}

bool CLogic_GUI_Control_TGM_READ_16::OnNetvar(TelegramRecord t) {
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;
  // A response or write to in0's address triggers in mode 3 every time, and in mode 2 only while
  // in0 is above 0.
  if ((t.cmd == CMD_RESPONSE || t.cmd == CMD_WRITE) && EibUnit_Match_Any(m_rec.EibUnitIn[0], t.dst_addr)) {
    if (m_rec.TypLogic == 3 || (m_rec.TypLogic == 2 && Input(0) > 0.0)) Trigger();
  }
  return true;
}

void CLogic_GUI_Control_TGM_READ_16::OnTimer_100ms() {
  // The stagger counter drops by one each 100 ms tick, and one target is read when it reaches 0.
  // With Param_1 = 3, slot 0 is read 300 ms after ReadAll and slot 1 after 600 ms.
  if (m_stagger <= 0 || --m_stagger > 0) return;
  ReadTarget(m_stagger_index);
  // The sequence ends after the last slot. Otherwise the counter reloads from Param_1, read again,
  // so a changed parameter applies from the next step.
  if (++m_stagger_index > kLogicSlots - 1) {
    m_stagger = 0;
    m_stagger_index = 0;
  } else {
    m_stagger = whole(m_rec.Param[1]);
    if (m_stagger < 1) m_stagger = 1;
  }
}

void CLogic_GUI_Control_TGM_READ_16::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // Mode 4 calls ReadAll every in0 seconds, with Counter0 counting up as in TGM_READ_1.
  if (m_rec.TypLogic == 4) {
    if (++m_rec.Counter0 >= Input(0)) {
      ReadAll();
      m_rec.Counter0 = 0;
    }
    SendOutputs(false);
  }
  // With Param_0 = 2, the read comes on the second seconds tick after the trigger.
  if (m_delay > 0 && --m_delay == 0) ReadAll();
}

// ---------------------------------------------------------------- TGM_WRITE_ZYKL

int32_t CLogic_GUI_Control_TGM_WRITE_ZYKL::Period() const {
  // The period in seconds comes from in1 and is at least 1, so an in1 of 0 or below writes every
  // second.
  const int32_t p = whole(Input(1));
  return p < 1 ? 1 : p;
}

void CLogic_GUI_Control_TGM_WRITE_ZYKL::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  // Param_0 gives a start delay in seconds before the first cyclic write can happen.
  m_start_delay = whole(m_rec.Param[0]);
  m_period = Period();
}

void CLogic_GUI_Control_TGM_WRITE_ZYKL::DoVKE() {
  // A changed value goes out with the next cyclic write.
  m_rec.ValueOut[0] = Input(2);
}

void CLogic_GUI_Control_TGM_WRITE_ZYKL::OnTimer_1s() {
  // No cyclic resend of the base: the block is its own.
  if (m_start_delay > 0) --m_start_delay;
  // While the block is disabled or still delayed, the countdown reloads every second. The first
  // write therefore comes a full period after enabling: with in1 = 5, on the fifth enabled tick.
  const bool enabled = Input(0) != 0.0;
  if (!enabled || m_start_delay > 0) {
    m_period = Period();
    return;
  }
  if (m_period > 0 && --m_period == 0) {
    // in2 is read again just before the forced send, so the value is current even if no evaluation
    // ran.
    m_rec.ValueOut[0] = Input(2);
    SendOutput(0, true);
    m_period = Period();
  }
}
