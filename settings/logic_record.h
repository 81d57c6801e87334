// The definition and run-time state of one logic block, as read from section
// "Control_%d" of "quorvan_logic_gui.ini". The same 6676 bytes travel whole
// in client message 15, so the byte image below is a wire format: it is
// written and read field by field at fixed offsets, never by copying the
// struct, and comes out the same on every board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/inifile.h"
#include "settings/eib_unit.h"

class CSettings;

inline constexpr std::size_t kLogicBlockRecordSize = 6676;
inline constexpr int kLogicSlots = 16;                // inputs, outputs, parameters, inverts
inline constexpr std::size_t kLogicTextSize = 255;    // Name, Comment (254 characters and a NUL)
inline constexpr char kLogicFileName[] = "quorvan_logic_gui.ini";

// Byte offsets of the wire image.
namespace logic_record_offset {
inline constexpr std::size_t UseIt = 0;
inline constexpr std::size_t Id = 4;
inline constexpr std::size_t Active = 8;
inline constexpr std::size_t RereadOutputs = 12;
inline constexpr std::size_t Zykl = 16;
inline constexpr std::size_t Typ = 24;
inline constexpr std::size_t Page = 28;
inline constexpr std::size_t Name = 32;
inline constexpr std::size_t Comment = 287;
inline constexpr std::size_t TypLogic = 544;
inline constexpr std::size_t X = 548;
inline constexpr std::size_t Y = 552;
inline constexpr std::size_t W = 556;
inline constexpr std::size_t H = 560;
inline constexpr std::size_t ValueOutOn = 564;
inline constexpr std::size_t ValueOutOff = 572;
inline constexpr std::size_t UseValueOutOn = 580;
inline constexpr std::size_t UseValueOutOff = 584;
inline constexpr std::size_t Param = 588;
inline constexpr std::size_t EibUnitSperre = 716;
inline constexpr std::size_t EibUnitIn = 879;
inline constexpr std::size_t InvertInput = 3488;
inline constexpr std::size_t EibUnitOut = 3552;
inline constexpr std::size_t InvertOutput = 6160;
inline constexpr std::size_t ValueSperre = 6224;
inline constexpr std::size_t ValueIn = 6232;
inline constexpr std::size_t ValueInValid = 6360;
inline constexpr std::size_t ValueOut = 6376;
inline constexpr std::size_t ValueOutLast = 6504;
inline constexpr std::size_t OutChanged = 6632;
inline constexpr std::size_t StateByte = 6648;
inline constexpr std::size_t WorkValue = 6652;
inline constexpr std::size_t WorkByte = 6660;
inline constexpr std::size_t Counter0 = 6664;
inline constexpr std::size_t Counter1 = 6668;
inline constexpr std::size_t DoneByte = 6672;
}  // namespace logic_record_offset

// Run-time state of the logic engine and the working fields of the block
// classes: zero after reading; a loaded block keeps it as it is.
struct LogicBlockState {
  double ValueSperre;
  double ValueIn[kLogicSlots];
  uint8_t ValueInValid[kLogicSlots];
  double ValueOut[kLogicSlots];
  double ValueOutLast[kLogicSlots];
  uint8_t OutChanged[kLogicSlots];
  uint8_t StateByte;
  double WorkValue;
  uint8_t WorkByte;
  int32_t Counter0;
  int32_t Counter1;
  uint8_t DoneByte;
};

// In memory the record is an ordinary struct; only its byte image is fixed.
struct LogicBlockRecord : LogicBlockState {
  // Configuration, read from the INI section.
  int32_t UseIt;          // 0 ends the list of blocks
  int32_t Id;             // section number, set by the factory
  int32_t Active;         // ticks, evaluation on telegrams, sending (default 1)
  int32_t RereadOutputs;  // telegrams to an output's unit also set the output
  double Zykl;            // cyclic resend in seconds, 0 or less = off
  int32_t Typ;            // block type number
  int32_t Page;           // editor page
  char Name[kLogicTextSize];
  char Comment[kLogicTextSize];
  int32_t TypLogic;  // per-class variant
  int32_t X, Y, W, H;  // editor geometry, not used at run time
  double ValueOutOn;
  double ValueOutOff;
  int32_t UseValueOutOn;
  int32_t UseValueOutOff;
  double Param[kLogicSlots];
  EibUnit EibUnitSperre;  // the lock unit
  EibUnit EibUnitIn[kLogicSlots];
  int32_t InvertInput[kLogicSlots];
  EibUnit EibUnitOut[kLogicSlots];
  int32_t InvertOutput[kLogicSlots];
};

// Every byte zero, embedded units included.
void LogicBlockRecord_Clear(LogicBlockRecord& rec);

// The 6676-byte little-endian image; gaps and the reserved byte are 0.
void LogicBlockRecord_ToBytes(const LogicBlockRecord& rec, uint8_t (&out)[kLogicBlockRecordSize]);

// Reads a record from exactly kLogicBlockRecordSize bytes; any other size is
// refused (false, `rec` untouched). Text fields and unit names are always
// terminated inside their width, whatever the sender put there.
bool LogicBlockRecord_FromBytes(const uint8_t* data, std::size_t size, LogicBlockRecord& rec);

// Zeroes `rec`, then fills it from section "Control_<n>" of the loaded logic
// file: UseIt first (0 stops there, the rest stays zero), then every
// configuration key with its default. Unit names are resolved against the
// unit table of `settings`. Id is never set. Returns rec.UseIt.
int Read_Logic_Control(const CSettings& settings, int n, CMyIniFileMem& ini, LogicBlockRecord& rec);
// The same from one section of a file read section by section; path names
// the file in the log lines about its values.
int Read_Logic_Control(const CSettings& settings, CMyIniFileMem::Section& section, const char* path,
                       LogicBlockRecord& rec);
// The number n of a section named "Control_<n>" as Read_Logic_Control names
// it (no sign, no leading zero); -1 for any other name.
int Logic_Control_Number(const std::string& section_name);
// The [Global] section of the logic file: Logic_Realtime (0 when missing)
// and VerzAktiv (left as it is when missing).
inline constexpr char kLogicGlobalSection[] = "Global";
void Read_Logic_Global(CMyIniFileMem::Section& section, const char* path, int& logic_realtime, int& verz_aktiv);

// Writes the configuration keys of `rec` into section "Control_<n>" with the
// typed setters, after setting rec.UseIt to 1. The caller saves the file.
void Write_Logic_Control(int n, CMyIniFileMem& ini, LogicBlockRecord& rec);
