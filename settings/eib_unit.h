// A unit: a named variable bound to KNX group addresses, with its EIS type
// and its current value. The record is embedded in configuration records,
// some of which travel to the panels whole, so its 163-byte layout is a
// format: it is always serialised field by field at fixed offsets
// (EibUnit_To_Bytes / EibUnit_From_Bytes), never by memcpy of the struct.
//
// A unit whose name begins with "#" is a constant: "#21.5" stands for 21.5
// and has no address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

inline constexpr std::size_t kEibUnitSize = 163;
inline constexpr std::size_t kEibUnitNameSize = 64;
inline constexpr std::size_t kEibUnitCommentSize = 64;
inline constexpr std::size_t kEibUnitValueSize = 14;
inline constexpr int kEibUnitListenCount = 4;

// Byte offsets of the serialised record.
inline constexpr std::size_t kEibUnitOffName = 0;
inline constexpr std::size_t kEibUnitOffComment = 64;
inline constexpr std::size_t kEibUnitOffAddrWrite = 128;
inline constexpr std::size_t kEibUnitOffAddrListen = 131;
inline constexpr std::size_t kEibUnitOffRead = 143;
inline constexpr std::size_t kEibUnitOffEisTyp = 144;
inline constexpr std::size_t kEibUnitOffSigned = 145;
inline constexpr std::size_t kEibUnitOffSceneSelection = 146;
inline constexpr std::size_t kEibUnitOffValue = 147;
inline constexpr std::size_t kEibUnitOffValid = 161;
inline constexpr std::size_t kEibUnitOffResponseCountdown = 162;

struct EibUnit {
  char Name[kEibUnitNameSize];        // terminated; also the section name in the unit file
  char Comment[kEibUnitCommentSize];  // terminated free text
  uint8_t Addr_Write[3];              // main, middle, sub; 0/0/0 = none
  uint8_t Addr_Listen[kEibUnitListenCount][3];
  uint8_t Read;                // 1 = read cyclically from the bus
  uint8_t Eis_Typ;             // 0..15, 0 = none
  uint8_t Signed;              // 0 or 1
  uint8_t SceneSelection;      // 1 when not configured
  uint8_t Value[kEibUnitValueSize];  // EIS-encoded like TelegramRecord::data
  uint8_t Valid;               // 1 = value known
  uint8_t Response_Countdown;  // seconds until an outstanding read times out; 0 = none
};

// The 163 bytes of a unit.
void EibUnit_To_Bytes(const EibUnit& unit, uint8_t (&out)[kEibUnitSize]);
// Reads a unit from exactly kEibUnitSize bytes (false and `unit` untouched
// for any other size). Name and comment are terminated inside their width.
bool EibUnit_From_Bytes(const uint8_t* in, std::size_t size, EibUnit& unit);
// The byte image written into a larger record at `out`, whose room the
// caller has checked.
void EibUnit_Put(uint8_t* out, const EibUnit& unit);

// All fields := 0.
void EibUnit_Clear(EibUnit& unit);
// Any of the three bytes is not 0.
bool Address_Is_Set(const uint8_t (&addr)[3]);
// `Addr_Write` is set.
bool EibUnit_Has_Address(const EibUnit& unit);
// `Addr_Write` is set and equals addr.
bool EibUnit_Match(const EibUnit& unit, const uint8_t (&addr)[3]);
// One of the listen addresses is set and equals addr.
bool EibUnit_Match_Listen(const EibUnit& unit, const uint8_t (&addr)[3]);
bool EibUnit_Match_Any(const EibUnit& unit, const uint8_t (&addr)[3]);
// A "#" constant gives the number after the "#" ("#abc" gives 0); any other
// unit the decoded value by `Eis_Typ` and `Signed`.
double EibUnit_Get_Value(const EibUnit& unit);
// Encodes value into `Value` by the unit's `Eis_Typ`; nothing else changes.
// Types whose encoding writes nothing (4 and the text type 15) leave the
// value bytes as they were.
void EibUnit_Set_Value(EibUnit& unit, double value);
// The same on value bytes held apart from their unit, with its type.
void EibUnit_Encode_Value(uint8_t eis_typ, uint8_t (&bytes)[kEibUnitValueSize], double value);
// A cleared telegram with cmd, src_addr := src, dst_addr := `Addr_Write`,
// eis_typ and len of the unit's type and the first min(len, 14) value bytes;
// `from` stays 0. Returns t.
TelegramRecord& EibUnit_To_Netvar(TelegramRecord& t, const EibUnit& unit, uint8_t cmd, const uint8_t (&src)[3]);

// A CMD_WRITE of `value` from src to the unit's write address, encoded by
// the unit's EIS type: how a device driver publishes a value into a unit of
// its configuration. False (t untouched) for a unit without a write
// address, which a driver skips rather than sending to 0/0/0.
bool EibUnit_Write_Telegram(const EibUnit& unit, double value, const uint8_t (&src)[3], TelegramRecord& t);

// Copies a name into a name field: at most kEibUnitNameSize - 1 characters,
// terminated. Returns false when the name had to be cut.
bool EibUnit_Set_Name(EibUnit& unit, const char* name);
// A group address text "main:middle:sub": an empty text leaves dest as it
// is; otherwise the parts between ":" (empty parts are skipped) are read
// with atoi into main, middle and sub, keeping the low 8 bits; missing parts
// leave their bytes unchanged ("300:2:3" gives 44/2/3, "1/2/3" gives main 1).
void Parse_Eib_Addr(const char* text, uint8_t (&dest)[3]);
// Whether Parse_Eib_Addr takes the text as it stands: empty (no address),
// or three whole numbers from 0 to 255 separated by ":".
bool Eib_Addr_Text_Ok(const char* text);

// True for a name that starts with "#".
inline bool EibUnit_Is_Constant_Name(const char* name) { return name != nullptr && name[0] == '#'; }
