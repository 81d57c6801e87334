// Telegrams that blocks build themselves, besides their outputs: read
// requests, clearing writes, the time and date of the time server. They go
// from the server's own KNX address to a unit's write address and are queued
// for routing as the logic's, without passing SendOutput (so they also go
// out during the start delay). A unit without a write address gets nothing:
// routing would only refuse 0/0/0.
#pragma once

#include <cstdint>

#include "settings/eib_unit.h"

class CLogic_GUI_Control;

// cmd, the unit's address and EIS type, `len` and the 14 data bytes; false
// when the unit has no write address (nothing sent).
bool block_send_telegram(const CLogic_GUI_Control& block, const EibUnit& unit, uint8_t cmd, uint8_t eis, uint8_t len,
                         const uint8_t (&data)[kEibUnitValueSize]);

// A read request (len 1, zero data, the unit's EIS type) to a unit with an
// EIS type and a write address.
bool block_send_read(const CLogic_GUI_Control& block, const EibUnit& unit);

// A write of `value`, encoded by the unit's EIS type, with its KNX length.
bool block_send_write(const CLogic_GUI_Control& block, const EibUnit& unit, double value);
