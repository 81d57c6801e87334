// The telegram bridge.
#include "logic/blocks/bridge_blocks.h"

#include <cstring>

#include "foundation/eis_codec.h"
#include "logic/blocks/unit_write.h"
#include "settings/eib_unit.h"

void CLogic_GUI_Control_INTER_SVR::Bridge(int i, int from, int to, TelegramRecord& t) {
  // These are copies of the held units; they change only once Keep stores them back.
  EibUnit source = m_rec.Held(from);
  EibUnit target = m_rec.Held(to);
  std::memcpy(source.Value, t.data, sizeof source.Value);
  // The bytes are decoded by the telegram's EIS type but with the source unit's signed flag.
  const double v = eis_decode(t.eis_typ, source.Value, source.Signed);
  EibUnit_Set_Value(target, v);
  EibUnit_Set_Value(source, v);
  m_rec.Keep(from, source);
  m_rec.Keep(to, target);
  m_rec.ValueIn[i] = v;
  m_rec.ValueOut[i] = v;
  TelegramRecord out;
  // The new write keeps the received telegram's source address, not the server's own.
  LogicBlock_WriteUnit(*this, target, t.src_addr, &out);
  // t is replaced so that the base OnNetvar below sees the telegram sent to the other side rather
  // than the one received.
  t = out;
}

bool CLogic_GUI_Control_INTER_SVR::OnNetvar(TelegramRecord t) {
  bool bridged = false;
  if (t.cmd == CMD_WRITE) {
    // Only the first matching pair, and only by write address: a bridged
    // telegram reaches the other side's listen addresses by routing.
    for (int i = 0; i < kLogicSlots && !bridged; ++i) {
      const EibUnit& in = m_rec.EibUnitIn[i];
      const EibUnit& out = m_rec.EibUnitOut[i];
      if (in.Eis_Typ != 0 && EibUnit_Match(in, t.dst_addr)) {
        Bridge(i, LogicInSlot(i), LogicOutSlot(i), t);
        bridged = true;
      } else if (out.Eis_Typ != 0 && EibUnit_Match(out, t.dst_addr)) {
        Bridge(i, LogicOutSlot(i), LogicInSlot(i), t);
        bridged = true;
      }
    }
  }
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  // A bridged value that the base handler did not match would otherwise go unreported, so the
  // block state is sent here.
  if (bridged && !matched) SendBlockState();
  return matched;
}
