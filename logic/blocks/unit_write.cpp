// The direct send step of the bridge and the gateways.
#include "logic/blocks/unit_write.h"

#include "foundation/daemon_host.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"

// The telegram is built and handed to `built` before the checks, so the caller gets it even when
// nothing is routed.
bool LogicBlock_WriteUnit(const CLogic_GUI_Control& block, const EibUnit& unit, const uint8_t (&src)[3],
                          TelegramRecord* built) {
  TelegramRecord t;
  EibUnit_To_Netvar(t, unit, CMD_WRITE, src);
  t.from = FROM_LOGIC;
  if (built != nullptr) *built = t;
  if (!EibUnit_Has_Address(unit) || block.List() == nullptr) return false;
  block.List()->Host().Route(t, FROM_LOGIC);
  return true;
}

bool LogicBlock_WriteUnit(const CLogic_GUI_Control& block, const EibUnit& unit) {
  // Without a list there is no host to supply the sender address, so nothing is built.
  if (block.List() == nullptr) return false;
  uint8_t src[3];
  block.List()->Host().SenderAddress(src);
  return LogicBlock_WriteUnit(block, unit, src);
}
