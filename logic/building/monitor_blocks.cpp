// Fingerprint event decoding.
#include "logic/building/monitor_blocks.h"

#include <algorithm>

#include "foundation/saturate.h"

namespace {

constexpr double kCodeRelay1 = 136;
constexpr double kCodeRelay2 = 137;
// OnTimer_1s counts this down once per tick, so the relay outputs drop back to 0 on the third tick
// after the event that set them.
constexpr int kPulseSeconds = 3;

// Keeps only the low 8 bits of the converted value: for example, 300 becomes 300 & 0xff = 44.
uint64_t byte_of(double v) { return qv::saturate_cast<uint32_t>(v) & 0xffu; }

}  // namespace

// Variant 0 puts in5, in4 and in6 in the upper three bytes and adds in3 to them. For in5=1, in4=2,
// in6=3 and in3=4 that gives 0x01020304. Variant 2 moves in5 down to bits 16..23, and any other
// variant yields 0.
uint32_t CLogic_GUI_Control_EKEY_STRG::Pack(int typ_logic, double in3, double in4, double in5, double in6) {
  uint64_t packed = 0;
  switch (typ_logic) {
    case 0:
      // in3 counts whole, not cut to a byte; the sum stays within 32 bits.
      packed = (byte_of(in5) << 24) + (byte_of(in4) << 16) + (byte_of(in6) << 8) + qv::saturate_cast<uint32_t>(in3);
      break;
    case 1:
      packed = (byte_of(in5) << 24) + (byte_of(in4) << 16) + (byte_of(in6) << 8);
      break;
    case 2:
      packed = (byte_of(in5) << 16) + (byte_of(in6) << 8);
      break;
    default:
      break;
  }
  // The sum is formed in 64 bits, so a large in3 is capped at UINT32_MAX instead of wrapping.
  return static_cast<uint32_t>(std::min<uint64_t>(packed, UINT32_MAX));
}

void CLogic_GUI_Control_EKEY_STRG::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  m_prev_trigger = 0.0;
  m_pulse = 0;
}

void CLogic_GUI_Control_EKEY_STRG::DoVKE() {
  const double trigger = Input(0);
  // Only a step from exactly 0 to exactly 1 counts, so a trigger held at 1 produces one event.
  if (m_prev_trigger == 0.0 && trigger == 1.0) {
    m_rec.ValueOut[0] = Pack(m_rec.TypLogic, Input(3), Input(4), Input(5), Input(6));
    const double code = Input(2);
    if (code == kCodeRelay1) {
      m_rec.ValueOut[1] = 1.0;
      m_pulse = kPulseSeconds;
    }
    // Each matching code restarts the full pulse, counted from the latest event.
    if (code == kCodeRelay2) {
      m_rec.ValueOut[2] = 1.0;
      m_pulse = kPulseSeconds;
    }
  }
  m_prev_trigger = trigger;
  SendOutputs(false);
}

void CLogic_GUI_Control_EKEY_STRG::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // Once the count reaches 0, both relays are cleared and sent with force.
  if (m_pulse > 0 && --m_pulse == 0) {
    m_rec.ValueOut[1] = 0.0;
    m_rec.ValueOut[2] = 0.0;
    SendOutputs(true);
  }
}
