// Telegrams built by blocks.
#include "logic/blocks/block_telegram.h"

#include <cstring>

#include "foundation/eis_codec.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"

bool block_send_telegram(const CLogic_GUI_Control& block, const EibUnit& unit, uint8_t cmd, uint8_t eis, uint8_t len,
                         const uint8_t (&data)[kEibUnitValueSize]) {
  // Without a list there is no host to give the sender address or to route the telegram, so
  // nothing is sent.
  if (!EibUnit_Has_Address(unit) || block.List() == nullptr) return false;
  TelegramRecord t;
  Netvar_Init(t, cmd);
  uint8_t src[3];
  block.List()->Host().SenderAddress(src);
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, unit.Addr_Write);
  t.eis_typ = eis;
  t.len = len;
  // All 14 bytes are copied whatever `len` says, so bytes beyond len travel along as given.
  std::memcpy(t.data, data, sizeof t.data);
  t.from = FROM_LOGIC;
  // The telegram is marked FROM_LOGIC both in its own field and in the routing call.
  block.List()->Host().Route(t, FROM_LOGIC);
  return true;
}

bool block_send_read(const CLogic_GUI_Control& block, const EibUnit& unit) {
  // A unit without an EIS type gets no read request, even when it has a write address.
  if (unit.Eis_Typ == 0) return false;
  const uint8_t zero[kEibUnitValueSize] = {};
  return block_send_telegram(block, unit, CMD_READ, unit.Eis_Typ, 1, zero);
}

bool block_send_write(const CLogic_GUI_Control& block, const EibUnit& unit, double value) {
  uint8_t data[kEibUnitValueSize];
  // The value bytes and the length both follow the unit's EIS type, so a unit of type 0 encodes by
  // that type.
  eis_encode(unit.Eis_Typ, data, value);
  return block_send_telegram(block, unit, CMD_WRITE, unit.Eis_Typ, eis_get_len(unit.Eis_Typ), data);
}
