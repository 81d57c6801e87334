// The direct send step of the blocks that pass telegrams on from address to
// address (the bridge and the gateways): a unit's value as a write telegram,
// routed at once, without the change test, forwarding, Active or lock of
// SendOutput.
#pragma once

#include <cstdint>

#include "foundation/telegram.h"
#include "settings/eib_unit.h"

class CLogic_GUI_Control;

// Queues a CMD_WRITE of the unit's value to its write address, with `src` as
// source and the logic as origin. A unit without a write address sends
// nothing (a write to 0/0/0 would reach every device as a broadcast); the
// result says whether a telegram went out. `built`, when given, receives the
// telegram either way.
bool LogicBlock_WriteUnit(const CLogic_GUI_Control& block, const EibUnit& unit, const uint8_t (&src)[3],
                          TelegramRecord* built = nullptr);

// The same from the server's own address.
bool LogicBlock_WriteUnit(const CLogic_GUI_Control& block, const EibUnit& unit);
