// What the serial device drivers share around the unit copies they publish:
// taking a reading into a unit, and telling whether that changed what the
// unit would send.
//
// A driver republishes a unit when its value changed. The test is on the
// encoded bytes, not on the reading against the decoded old value: a unit
// whose type cannot hold the reading exactly (a 2-byte float for 12850)
// decodes to another number than the reading, and would otherwise be sent
// again on every line the device prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "settings/eib_unit.h"

// Encodes `value` into the unit by its EIS type (EibUnit_Set_Value); true
// when the unit's value bytes changed.
bool Unit_Take_Value(EibUnit& unit, double value);

// Sets the unit's 14 value bytes; true when they changed.
bool Unit_Take_Bytes(EibUnit& unit, const uint8_t (&value)[kEibUnitValueSize]);

// The value bytes of a text: at most `width` (up to 14) characters of
// text[0, size), the rest of the 14 bytes zero.
void Text_To_Value(const char* text, std::size_t size, std::size_t width, uint8_t (&value)[kEibUnitValueSize]);

// The unit's value decoded as if it held `data` (a telegram's 14 bytes):
// what a write to the unit carries, by the unit's type and sign.
double Unit_Value_Of(const EibUnit& unit, const uint8_t (&data)[kTelegramDataSize]);
