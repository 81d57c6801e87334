// Timer, blinkers and reset pulses.
#include "logic/blocks/timer_blocks.h"

#include <climits>
#include <ctime>

#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"

namespace {

// Turns a time from an input into a count of ticks of the time base the block uses.
int32_t ticks_of(double v) { return qv::saturate_cast<int32_t>(v); }

// A countdown step that cannot overflow whatever count a parameter gave.
int32_t minus_one(int32_t v) { return v == INT32_MIN ? v : v - 1; }

}  // namespace

// ---------------------------------------------------------------- TIMER

void CLogic_GUI_Control_TIMER::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_send_pending = 0;
  // With m_last_in1 at 0, the first telegram to in1 during a run counts as a correction by its
  // full value.
  m_last_in1 = 0.0;
  m_expire_on_tick = false;
}

void CLogic_GUI_Control_TIMER::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_TIMER::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

double CLogic_GUI_Control_TIMER::Trigger() const { return Input(0); }

// The count is in1 in ticks of the base that Param_0 selects: 0 for seconds, 1 for 100 ms, 2 for
// 10 ms. With Param_0 = 1 and in1 = 50, the timer runs 5 s.
void CLogic_GUI_Control_TIMER::Start() {
  m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
  m_rec.WorkByte = 1;
  m_expire_on_tick = false;
}

// Always puts ValueOutOff on out0 and schedules a send. The ends of the on-delay and the pulse do
// this only when UseValueOutOff is set.
void CLogic_GUI_Control_TIMER::SwitchOff() {
  m_rec.ValueOut[0] = m_rec.ValueOutOff;
  m_rec.WorkByte = 0;
  m_rec.Counter0 = 0;
  m_send_pending = 1;
}

void CLogic_GUI_Control_TIMER::DoVKE() {
  const double x = Trigger();
  // WorkValue holds the trigger from the last evaluation. The on-delay mode uses it instead as a
  // switched-on flag and never looks at rising or falling.
  const bool rising = x != 0.0 && m_rec.WorkValue == 0.0;
  const bool falling = x == 0.0 && m_rec.WorkValue != 0.0;
  double& out0 = m_rec.ValueOut[0];

  switch (m_rec.TypLogic) {
    case 0:  // on-delay
      // The first non-zero in0 starts the count and schedules a send of the unchanged out0. When
      // the count reaches 0, CountDown re-evaluates and out0 turns on while WorkByte stays 1. With
      // in1 = 0, out0 turns on in this same call.
      if (x != 0.0 && !Running()) {
        Start();
        m_send_pending = 1;
      }
      if (x != 0.0 && Running() && m_rec.Counter0 == 0) {
        m_rec.WorkValue = 1.0;
        out0 = m_rec.ValueOutOn;
        m_send_pending = 1;
      }
      // in0 dropping while the timer runs ends it, whether or not out0 had turned on. out0 goes
      // back to ValueOutOff only if UseValueOutOff is set.
      if (x == 0.0 && Running()) {
        m_rec.WorkByte = 0;
        m_rec.WorkValue = 0.0;
        m_rec.Counter0 = 0;
        if (m_rec.UseValueOutOff != 0) {
          out0 = m_rec.ValueOutOff;
          m_send_pending = 1;
        }
      }
      break;

    case 1:  // off-delay
      // A rising edge switches on at once and loads the count without running it, because WorkByte
      // is 0. CountDown therefore does nothing until the falling edge.
      if (rising) {
        m_rec.WorkByte = 0;
        m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
        out0 = m_rec.ValueOutOn;
        m_send_pending = 1;
      }
      if (falling) {
        Start();
        if (out0 != m_rec.ValueOutOn) {
          out0 = m_rec.ValueOutOn;
          m_send_pending = 1;
        }
      }
      // When the run-down expires with in0 still 0, out0 switches off. A rising edge before that
      // clears WorkByte and cancels the run-down.
      if (x == 0.0 && Running() && m_rec.Counter0 == 0) SwitchOff();
      m_rec.WorkValue = x;
      break;

    case 2:  // pulse, retriggered by every rising edge
      // Every rising edge reloads the count, so the pulse lasts in1 after the last edge, however
      // long in0 stays on.
      if (rising) {
        Start();
        if (out0 != m_rec.ValueOutOn) {
          out0 = m_rec.ValueOutOn;
          m_send_pending = 1;
        }
      }
      m_rec.WorkValue = x;
      // At expiry only the running flag clears. Without UseValueOutOff, out0 keeps ValueOutOn.
      if (Running() && m_rec.Counter0 == 0) {
        m_rec.WorkByte = 0;
        if (m_rec.UseValueOutOff != 0) {
          out0 = m_rec.ValueOutOff;
          m_send_pending = 1;
        }
      }
      break;

    case 3:  // staircase; inputs with a bus address are handled per telegram
      // Only an in0 with no bus address is handled here, on its rising edge. With an address,
      // OnNetvar acts on every write, so repeated writes of the same value also count as pushes.
      if (m_rec.EibUnitIn[0].Eis_Typ == 0 && rising) {
        if (!Running()) {
          Start();
          out0 = m_rec.ValueOutOn;
          m_send_pending = 1;
        } else if (m_rec.Param[3] != 0.0) {
          m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
        } else {
          SwitchOff();
        }
      }
      if (Running() && m_rec.Counter0 == 0) SwitchOff();
      m_rec.WorkValue = x;
      break;

    default:
      break;
  }
}

bool CLogic_GUI_Control_TIMER::OnNetvar(TelegramRecord t) {
  if (!CLogic_GUI_Control::OnNetvar(t)) return false;

  // A write of 0 switches off only when Param_4 is set; any non-zero write acts as a push.
  if (m_rec.TypLogic == 3 && t.cmd == CMD_WRITE) {
    const double in0 = m_rec.ValueIn[0];
    if (in0 == 0.0) {
      if (m_rec.Param[4] != 0.0) SwitchOff();
    } else if (!Running()) {
      Start();
      m_rec.ValueOut[0] = m_rec.ValueOutOn;
      m_send_pending = 1;
    } else if (m_rec.Param[3] != 0.0) {
      m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
    } else {
      SwitchOff();
    }
    // The evaluation must not see this write again as a new edge.
    m_rec.WorkValue = Trigger();
  }

  const double in1 = m_rec.ValueIn[1];
  // With Param_2 set, a change of in1 during a run shifts the remaining count by the difference.
  // Count 20 with in1 going from 30 to 40 gives 30; going from 30 to 5 gives -5, clamped to 0.
  if (m_rec.Param[2] != 0.0 && EibUnit_Match(m_rec.EibUnitIn[1], t.dst_addr) && in1 != m_last_in1 && Running()) {
    const int32_t before = m_rec.Counter0;
    long long count = static_cast<long long>(before) + qv::saturate_cast<long long>(in1 - m_last_in1);
    if (count < 0) count = 0;
    if (count > INT32_MAX) count = INT32_MAX;
    m_rec.Counter0 = static_cast<int32_t>(count);
    // A correction to 0 is not evaluated here. m_expire_on_tick lets CountDown end the timer on
    // the next tick of its base.
    if (before > 0 && count == 0) m_expire_on_tick = true;
    m_rec.ValueOut[1] = m_rec.Counter0;
    SendOutput(1, false);
  }
  m_last_in1 = in1;
  return true;
}

bool CLogic_GUI_Control_TIMER::CountDown(int base) {
  // All three timer callbacks call this, but only the one whose base equals Param_0 counts. Any
  // other Param_0 value leaves the timer without a base.
  if (qv::saturate_cast<int>(m_rec.Param[0]) != base) return false;
  if (m_expire_on_tick) {
    m_expire_on_tick = false;
    if (Running() && m_rec.Counter0 == 0) {
      DoVKE();
      return true;
    }
  }
  // Returns true only when it counted or ended the timer, so callers refresh out1 only then.
  if (!Running() || m_rec.Counter0 <= 0) return false;
  // With Counter0 = 2, the first tick leaves 1. The second leaves 0 and calls DoVKE, where the
  // mode switches out0.
  if (--m_rec.Counter0 <= 0) {
    m_rec.Counter0 = 0;
    DoVKE();
  }
  return true;
}

void CLogic_GUI_Control_TIMER::OnTimer_10ms() {
  // Scheduled sends of out0 go out only here, so several changes between two 10 ms ticks give one
  // telegram.
  if (m_send_pending) {
    SendOutput(0, true);
    m_send_pending = 0;
  }
  if (CountDown(2)) m_rec.ValueOut[1] = m_rec.Counter0;
}

void CLogic_GUI_Control_TIMER::OnTimer_100ms() {
  if (CountDown(1)) {
    m_rec.ValueOut[1] = m_rec.Counter0;
    // At the 100 ms base, out1 is sent only in the last ten ticks.
    if (m_rec.Counter0 <= 10) SendOutput(1, false);
  }
}

void CLogic_GUI_Control_TIMER::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // Counts only when Param_0 is 0, but refreshes and sends out1 every second at every base.
  CountDown(0);
  m_rec.ValueOut[1] = m_rec.Counter0;
  SendOutput(1, false);
}

// ---------------------------------------------------------------- blinkers

void CLogic_GUI_Control_BLINK_EINFACH::LoadConfig(const LogicBlockRecord& rec) {
  // Param_0 values other than 0 (seconds) or 1 (100 ms) fall back to seconds, so exactly one of
  // the two timer callbacks drives the blinker.
  m_phase_on = 0;
  m_enable_before = 0;
  CLogic_GUI_Control::LoadConfig(rec);
  m_rec.Counter0 = 0;
  const int base = qv::saturate_cast<int>(m_rec.Param[0]);
  if (base < 0 || base > 1) m_rec.Param[0] = 0.0;
}

void CLogic_GUI_Control_BLINK_EINFACH::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_BLINK_EINFACH::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

// Does nothing on its own; the blinker acts only in its timer ticks.
void CLogic_GUI_Control_BLINK_EINFACH::DoVKE() {}

bool CLogic_GUI_Control_BLINK_EINFACH::Enabled() const { return m_rec.ValueIn[0] != 0.0; }

void CLogic_GUI_Control_BLINK_EINFACH::BlinkStep() {
  const uint8_t e = Enabled() ? 1 : 0;
  // A change of the enable resets the phase count. Disabling sends ValueOutOff at once, and
  // enabling clears the phase so that the first expiry starts an on phase.
  if (e != m_enable_before) {
    if (e == 0) {
      m_rec.ValueOut[0] = m_rec.ValueOutOff;
      SendOutputs(false);
    } else {
      m_phase_on = 0;
    }
    m_enable_before = e;
    m_rec.Counter0 = 0;
  }
  if (ShowsEnable()) m_rec.ValueOut[2] = e;
  // The first tick after enabling finds the count at 0, lowers it to -1 and starts the on phase at
  // once.
  m_rec.Counter0 = minus_one(m_rec.Counter0);
  // Phases alternate: on for in1 ticks, then off for in2 ticks. At the 1 s base with in1 = 2 and
  // in2 = 3, the blinker is on for 2 s and off for 3 s.
  if (m_rec.Counter0 <= 0 && e) {
    if (m_phase_on) {
      m_phase_on = 0;
      m_rec.Counter0 = ticks_of(m_rec.ValueIn[2]);
      m_rec.ValueOut[0] = m_rec.ValueOutOff;
    } else {
      m_phase_on = 1;
      m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
      m_rec.ValueOut[0] = m_rec.ValueOutOn;
    }
    m_rec.ValueOut[1] = m_rec.Counter0;
    const uint8_t previous = m_rec.StateByte;
    m_rec.StateByte = m_phase_on;
    // The send is forced only when the phase differs from the one stored in StateByte.
    SendOutputs(m_phase_on != previous);
  }
  if (e) {
    m_rec.ValueOut[1] = m_rec.Counter0;
  } else {
    // A standing blinker shows its on time.
    m_rec.ValueOut[1] = m_rec.ValueIn[1];
    // While the blinker stands, the count is preloaded with the on time, and the enable change
    // then sets it back to 0.
    m_rec.Counter0 = ticks_of(m_rec.ValueIn[1]);
  }
}

void CLogic_GUI_Control_BLINK_EINFACH::OnTimer_100ms() {
  if (qv::saturate_cast<int>(m_rec.Param[0]) == 1) BlinkStep();
}

void CLogic_GUI_Control_BLINK_EINFACH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  if (qv::saturate_cast<int>(m_rec.Param[0]) == 0) BlinkStep();
  // Outputs go out every second at either base.
  SendOutputs(false);
}

void CLogic_GUI_Control_BLINK::DoVKE() { SendOutputs(false); }

// in0 enables when it is used, and every used input from in3 to in6 must be non-zero. A non-zero
// in7 overrides both rules. A non-positive on or off time, or a lock above 0, still disables.
bool CLogic_GUI_Control_BLINK::Enabled() const {
  bool e = true;
  if (InputUsed(0)) e = Input(0) != 0.0;
  for (int i = 3; i <= 6; ++i) {
    if (InputUsed(i) && Input(i) == 0.0) {
      e = false;
      break;
    }
  }
  if (InputUsed(7) && Input(7) != 0.0) e = true;  // in7 forces the blinker on
  if (!(m_rec.ValueIn[1] > 0.0) || !(m_rec.ValueIn[2] > 0.0)) e = false;
  if (m_rec.ValueSperre > 0.0) e = false;
  return e;
}

// ---------------------------------------------------------------- RESET_IMPULS

namespace {

constexpr int kPeriodMinute = 0;
constexpr int kPeriodHour = 1;
constexpr int kPeriodDay = 2;
constexpr int kPeriodWeek = 3;
constexpr int kPeriodMonth = 4;
constexpr int kPeriodYear = 5;

// Gives the time field whose change marks a new period. Day and year both watch the day of the
// year; OnTimer_1s also requires day 0 for a year.
int watched_field(int period, const std::tm& tm) {
  switch (period) {
    case kPeriodMinute: return tm.tm_min;
    case kPeriodHour: return tm.tm_hour;
    case kPeriodDay: return tm.tm_yday;
    case kPeriodWeek: return tm.tm_wday;
    case kPeriodMonth: return tm.tm_mon;
    case kPeriodYear: return tm.tm_yday;
    default: return 0;
  }
}

// Gives the period's length in seconds for the countdown on out2. A year counts 366 days.
int32_t period_seconds(int period, const std::tm& tm) {
  switch (period) {
    case kPeriodMinute: return 60;
    case kPeriodHour: return 3600;
    case kPeriodDay: return 86400;
    case kPeriodWeek: return 604800;
    case kPeriodMonth: {
      // February always counts 29 days.
      static const int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
      // A month outside 0 to 11 gets January's length.
      const int mon = tm.tm_mon >= 0 && tm.tm_mon < 12 ? tm.tm_mon : 0;
      return kDays[mon] * 86400;
    }
    case kPeriodYear: return 31622400;
    default: return 0;
  }
}

}  // namespace

int CLogic_GUI_Control_RESET_IMPULS::Period() const { return qv::saturate_cast<int>(m_rec.Param[0]); }

void CLogic_GUI_Control_RESET_IMPULS::Synchronise() {
  // Without a list, tm stays zeroed. The current field becomes the last value, so the period
  // already running does not count as a new start.
  std::tm tm{};
  if (List() != nullptr) List()->Host().Clock().LocalNow(tm);
  m_last_period_value = watched_field(Period(), tm);
  m_period_seconds = period_seconds(Period(), tm);
  m_rec.ValueOut[0] = 0.0;
  m_rec.ValueOut[1] = 0.0;
  m_rec.ValueOut[2] = 0.0;
}

void CLogic_GUI_Control_RESET_IMPULS::LoadConfig(const LogicBlockRecord& rec) {
  m_last_period_value = 0;
  m_period_seconds = 0;
  m_first_count = 0;
  m_second_count = 0;
  m_step = 0;
  m_eleven = 0;
  CLogic_GUI_Control::LoadConfig(rec);
  Synchronise();
}

void CLogic_GUI_Control_RESET_IMPULS::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_RESET_IMPULS::OnPostCreate() { CLogic_GUI_Control::OnPostCreate(); }

void CLogic_GUI_Control_RESET_IMPULS::DoVKE() {
  // A non-zero in1 resynchronises on every evaluation while it stays set. This clears the outputs
  // but not the pulse step or its counts.
  if (m_rec.ValueIn[1] != 0.0) Synchronise();
  SendOutputs(false);
}

void CLogic_GUI_Control_RESET_IMPULS::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // The pulse length in seconds comes from Param_1 and is at least 2.
  uint32_t length = qv::saturate_cast<uint32_t>(m_rec.Param[1]);
  if (length < 2) length = 2;
  if (length > INT32_MAX) length = INT32_MAX;
  const int32_t pulse = static_cast<int32_t>(length);

  std::tm tm{};
  if (List() != nullptr) List()->Host().Clock().LocalNow(tm);
  // The seconds left in the period drop by one each tick and reload at every period start.
  m_period_seconds = minus_one(m_period_seconds);

  const int period = Period();
  if (period >= kPeriodMinute && period <= kPeriodYear) {
    const int field = watched_field(period, tm);
    // A week starts only when the day changes to Monday (tm_wday 1), and a year only on day 0. For
    // an hour period, going from 10:59:59 to 11:00:00 changes tm_hour and starts the pulses.
    const bool starts = field != m_last_period_value && (period != kPeriodWeek || tm.tm_wday == 1) &&
                        (period != kPeriodYear || tm.tm_yday == 0);
    if (starts) {
      m_first_count = pulse;
      m_period_seconds = period_seconds(period, tm);
    }
    m_last_period_value = field;
  }

  double* out = m_rec.ValueOut;
  if (m_rec.ValueIn[0] == 0.0) {
    // Disabled: the whole sequence stops, so no output rises while disabled.
    m_first_count = 0;
    m_second_count = 0;
    m_step = 0;
    out[0] = out[1] = out[2] = 0.0;
  }

  // Step 0 waits for a start, and step 1 holds out0 high until the first count runs out. Steps 2
  // to 6 pause one tick each, and step 7 holds out1 high until the second count runs out. With a
  // pulse of 2, out0 is 1 on the start tick and the next one.
  switch (m_step) {
    case 0:
      if (m_first_count != 0) {
        out[0] = 1.0;
        out[1] = 0.0;
        m_step = 1;
      }
      break;
    case 1:
      m_first_count = minus_one(m_first_count);
      out[2] = m_first_count;
      if (m_first_count <= 0) {
        m_first_count = 0;
        out[0] = 0.0;
        out[1] = 0.0;
        m_second_count = pulse;
        m_step = 2;
      }
      break;
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      ++m_step;  // five seconds between the pulses
      break;
    case 7:
      out[2] = m_second_count;
      out[0] = 0.0;
      out[1] = 1.0;
      m_second_count = minus_one(m_second_count);
      if (m_second_count <= 0) {
        m_second_count = 0;
        out[0] = 0.0;
        out[1] = 0.0;
        m_step = 0;
      }
      break;
    // An unknown step falls back to waiting.
    default:
      m_step = 0;
      break;
  }

  // Every eleventh tick, out2 shows the hours left in the period, but only while idle and enabled.
  // 5400 s left shows as 1.5.
  if (m_eleven++ > 9) {
    m_eleven = 0;
    if (m_first_count == 0 && m_second_count == 0 && m_rec.ValueIn[0] != 0.0) out[2] = m_period_seconds / 3600.0;
  }
  SendOutputs(false);
}
