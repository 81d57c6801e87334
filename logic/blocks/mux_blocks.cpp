// Multiplexers and converters.
#include "logic/blocks/mux_blocks.h"

#include <algorithm>
#include <cstdint>

#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

int32_t truncated(double v) { return qv::saturate_cast<int32_t>(v); }
uint32_t as_unsigned(double v) { return qv::saturate_cast<uint32_t>(v); }
int slot_count(double v) { return std::clamp(qv::saturate_cast<int>(v), 0, kLogicSlots); }

constexpr int kPulseTicks = 10;

}  // namespace

// ---------------------------------------------------------------- DEMUX

void CLogic_GUI_Control_DEMUX::DoVKE() {
  const int32_t n = truncated(m_rec.ValueIn[0] + truncated(m_rec.Param[0]));
  double* out = m_rec.ValueOut;
  std::fill(out, out + kLogicSlots, 0.0);
  switch (m_rec.TypLogic) {
    case 0:  // one-hot
      if (n >= 1 && n <= 8) out[n - 1] = 1.0;
      break;
    case 1:  // bar
      for (int i = 0; i < std::min(n, 8); ++i) out[i] = 1.0;
      break;
    case 2:  // bit pattern; an arithmetic shift, so a negative n sets high bits
      for (int i = 0; i < 8; ++i) out[i] = (n >> i) & 1;
      break;
    default:
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_DEMUX::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- MUX

void CLogic_GUI_Control_MUX::DoVKE() {
  std::fill(m_rec.ValueOut, m_rec.ValueOut + kLogicSlots, 0.0);
  int highest = -1;
  int mask = 0;
  for (int i = 0; i < 8; ++i) {
    if (m_rec.ValueIn[i] == 0.0) continue;
    highest = i;
    mask |= 1 << i;
  }
  int r = 0;
  switch (m_rec.TypLogic) {
    case 0:  // index: in0 alone looks like no input at all
      r = std::max(highest, 0);
      break;
    case 1:  // index from 1
      r = highest + 1;
      break;
    case 2:
      r = mask;
      break;
    default:
      break;
  }
  m_rec.ValueOut[0] = r + static_cast<double>(truncated(m_rec.Param[0]));
  SendOutputs(false);
}

void CLogic_GUI_Control_MUX::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  DoVKE();
}

void CLogic_GUI_Control_MUX::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- PACK

void CLogic_GUI_Control_PACK::DoVKE() {
  const int n = slot_count(m_rec.Param[1]);
  const double* in = m_rec.ValueIn;
  switch (m_rec.TypLogic) {
    case 0: {  // bits of in0 .. in7
      unsigned byte = 0;
      for (int i = 0; i < std::min(n, 8); ++i) {
        if (in[i] != 0.0) byte |= 1u << i;
      }
      m_rec.ValueOut[0] = byte;
      break;
    }
    case 1:  // in0 the high byte, in1 the low one (not masked)
      m_rec.ValueOut[0] = ((as_unsigned(in[0]) * 256u) | as_unsigned(in[1])) % 65536u;
      break;
    case 2: {  // in0 the least significant byte; from the fifth on they fall off
      uint32_t sum = 0;
      for (int k = 0; k < std::min(n, 4); ++k) sum += (as_unsigned(in[k]) & 255u) << (8 * k);
      m_rec.ValueOut[0] = sum;
      break;
    }
    default:
      break;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_PACK::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- UNPACK

void CLogic_GUI_Control_UNPACK::DoVKE() {
  const uint32_t x = as_unsigned(m_rec.ValueIn[0] + m_rec.Param[0]);
  const int n = slot_count(m_rec.Param[1]);
  double* out = m_rec.ValueOut;
  // Outputs from N on are not touched.
  switch (m_rec.TypLogic) {
    case 0:
      for (int i = 0; i < n; ++i) out[i] = i < 8 ? ((x & 255u) >> i) & 1u : 0.0;
      break;
    case 1:
      if (n > 0) out[0] = x & 255u;
      if (n > 1) out[1] = (x >> 8) & 255u;
      break;
    case 2:
      for (int i = 0; i < n; ++i) out[i] = i < 4 ? (x >> (8 * i)) & 255u : 0.0;
      break;
    default:
      break;
  }
  SendOutputs(false);
}

// ---------------------------------------------------------------- TRIGGER

void CLogic_GUI_Control_TRIGGER::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  LastIn0 = 0.0;
}

void CLogic_GUI_Control_TRIGGER::DoVKE() {
  const double in0 = m_rec.ValueIn[0];
  bool fire = false;
  switch (m_rec.TypLogic) {
    case 0:
      fire = LastIn0 == 0.0 && in0 != 0.0;
      break;
    case 1:
      fire = LastIn0 != 0.0 && in0 == 0.0;
      break;
    case 2:
      fire = in0 != LastIn0;
      break;
    default:
      break;
  }
  if (fire) m_rec.Counter0 = kPulseTicks;
  LastIn0 = in0;
  SendOutputs(false);
}

bool CLogic_GUI_Control_TRIGGER::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // Mode 3: every telegram to in0, whatever its value.
  if (matched && t.cmd != CMD_READ && m_rec.TypLogic == 3 && EibUnit_Match(m_rec.EibUnitIn[0], t.dst_addr)) {
    m_rec.Counter0 = kPulseTicks;
  }
  return matched;
}

void CLogic_GUI_Control_TRIGGER::OnTimer_10ms() {
  CLogic_GUI_Control::OnTimer_10ms();
  // The pulse starts on the first tick after the trigger and ends on the
  // tenth; a new trigger restarts the count.
  if (m_rec.Counter0 < 1) return;
  m_rec.ValueOut[0] = m_rec.Counter0 == 1 ? 0.0 : 1.0;
  --m_rec.Counter0;
  SendOutputs(false);
}

void CLogic_GUI_Control_TRIGGER::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

// ---------------------------------------------------------------- INIT

void CLogic_GUI_Control_INIT::DoVKE() {
  // Once per load of the block list; later changes of in0 change nothing.
  if (m_rec.DoneByte != 1) {
    const double in0 = m_rec.ValueIn[0];
    for (int i = 0; i < 8; ++i) m_rec.ValueOut[i] = m_rec.InvertOutput[i] != 0 ? (in0 == 0.0 ? 1.0 : 0.0) : in0;
    SendOutputs(true);
    m_rec.DoneByte = 1;
  }
  SendOutputs(false);
}

void CLogic_GUI_Control_INIT::OnCreate() {
  CLogic_GUI_Control::OnCreate();
  // A constant is known already; any other in0 after the start-up refresh.
  if (EibUnit_Is_Constant_Name(m_rec.EibUnitIn[0].Name)) DoVKE();
}

void CLogic_GUI_Control_INIT::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}
