// The telegram bridge.
#include "logic/blocks/bridge_blocks.h"

#include <cstring>

#include "foundation/eis_codec.h"
#include "logic/blocks/unit_write.h"
#include "settings/eib_unit.h"

void CLogic_GUI_Control_INTER_SVR::Bridge(int i, EibUnit& from, EibUnit& to, TelegramRecord& t) {
  std::memcpy(from.Value, t.data, sizeof from.Value);
  const double v = eis_decode(t.eis_typ, from.Value, from.Signed);
  EibUnit_Set_Value(to, v);
  EibUnit_Set_Value(from, v);
  m_rec.ValueIn[i] = v;
  m_rec.ValueOut[i] = v;
  TelegramRecord out;
  LogicBlock_WriteUnit(*this, to, t.src_addr, &out);
  t = out;
}

bool CLogic_GUI_Control_INTER_SVR::OnNetvar(TelegramRecord t) {
  bool bridged = false;
  if (t.cmd == CMD_WRITE) {
    // Only the first matching pair, and only by write address: a bridged
    // telegram reaches the other side's listen addresses by routing.
    for (int i = 0; i < kLogicSlots && !bridged; ++i) {
      EibUnit& in = m_rec.EibUnitIn[i];
      EibUnit& out = m_rec.EibUnitOut[i];
      if (in.Eis_Typ != 0 && EibUnit_Match(in, t.dst_addr)) {
        Bridge(i, in, out, t);
        bridged = true;
      } else if (out.Eis_Typ != 0 && EibUnit_Match(out, t.dst_addr)) {
        Bridge(i, out, in, t);
        bridged = true;
      }
    }
  }
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (bridged && !matched) SendBlockState();
  return matched;
}
