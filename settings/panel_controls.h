// Panel controls: the elements of the panel pages, one section "Control_<n>"
// each in the dialog files "quorvan_dlg_<d>.ini" of the configuration
// directory. The server keeps them for linked addresses and the web-app
// export; most fields matter only to the panel programs, which draw them.
//
// At release 5.308 the server also sends the phone app a 1520-byte summary
// of each control it shows (client message 600). That summary is a wire
// record: it is built in memory as ControlSummary and serialised field by
// field at fixed little-endian offsets by ControlSummary_ToBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/eib_unit.h"

class CMyIniFileMem;
class CSettings;
struct TimerProgram;

inline constexpr int kControlUnits = 5;
inline constexpr int kControlParams = 16;
inline constexpr int kDialogFileLimit = 256;      // quorvan_dlg_0.ini .. quorvan_dlg_255.ini
inline constexpr int kDialogControlLimit = 2048;  // Control_0 .. Control_2047 per file

// In memory only.
struct PanelControl {
  int32_t UseIt;  // 0: no control, the end of the page
  int32_t Active;
  int32_t Version_Control;
  char Parent_Name[255];
  char Eib_Unit_Name[kControlUnits][64];  // keys "Eib_Unit_Name", "Eib_Unit_Name_1" .. "_4"
  uint8_t Typ;  // control type, low 8 bits of the key
  char Name[255];
  char Caption_On[255];
  char Caption[255];
  char Caption_Mask[64];
  char Image1[64];
  char Image2[64];
  int32_t TextAlign;
  int32_t TextAlignV;
  double Factor;  // never 0: 0 reads as 1.0
  double Offset;
  int32_t x, y, w, h;
  int32_t Toggle;
  int32_t Frame;
  int32_t Vertical;
  int32_t FrameWidth;
  int32_t Scale;
  int32_t Transparent;
  int32_t Opacity;
  double Rotate;
  double Zoom;
  int32_t Hidden;
  int32_t AndroidPage;  // page in the phone app, 0 = not shown there
  int32_t IgnoreRMO;
  double StandValue;
  double StandValueOff;
  double Step;
  char Font_Name[65];
  char Password[65];
  uint32_t Id_Group;
  int32_t Font_Size;
  int32_t Font_Weight;
  uint32_t Font_Color_On;
  uint32_t Font_Color_Off;
  uint32_t Bg_Color_On;
  uint32_t Bg_Color_Off;
  double MinValue;
  double MaxValue;
  double Param_Float[kControlParams];
  char Param_Str[kControlParams][255];
  EibUnit Eib_Unit[kControlUnits];  // slot i: the unit named by Eib_Unit_Name[i]
  EibUnit Eib_Unit_Disable;
  EibUnit Eib_Unit_Hide;
};

// Every byte zero, units included.
void Control_Record_Clear(PanelControl& rec);

// Fills `rec` from section "Control_<n>" of a loaded dialog file. UseIt is
// read first: when it is 0 the function returns 0 and every other field
// stays as the caller passed it (a zeroed record, as a rule). Otherwise
// every key is read with its default, the seven units are resolved in the
// unit table of `settings`, and UseIt is returned.
int Read_Control(const CSettings& settings, CMyIniFileMem& ini, int n, PanelControl& rec);

// Sets every key of `rec` in section "Control_<n>"; the caller saves.
void Write_Control(CMyIniFileMem& ini, int n, const PanelControl& rec);

// Reads the controls of every page: dialog files 0, 1, 2 ... of the
// configuration directory up to the first missing one (at most 256), and
// in each file sections Control_0 .. up to the first UseIt of 0 (at most
// 2048). `out` is replaced, in file order and section order. Returns the
// number of dialog files read.
int Read_Dialog_Files(const CSettings& settings, std::vector<PanelControl>& out);

// ------------------------------------------------------------ summaries

inline constexpr std::size_t kControlSummarySize = 1520;
inline constexpr std::size_t kSummaryTextSize = 64;
inline constexpr int kSummarySlots = 16;

namespace control_summary_offset {
inline constexpr std::size_t Page = 0;
inline constexpr std::size_t Typ = 4;
inline constexpr std::size_t Toggle = 8;
inline constexpr std::size_t IgnoreRMO = 12;
inline constexpr std::size_t Reserved = 16;
inline constexpr std::size_t Bg_Color_On = 20;
inline constexpr std::size_t Bg_Color_Off = 24;
inline constexpr std::size_t Factor = 28;
inline constexpr std::size_t Offset = 36;
inline constexpr std::size_t StandValue = 44;
inline constexpr std::size_t StandValueOff = 52;
inline constexpr std::size_t Step = 60;
inline constexpr std::size_t MinValue = 68;
inline constexpr std::size_t MaxValue = 76;
inline constexpr std::size_t Eis_Typ = 84;
inline constexpr std::size_t Addr = 89;
inline constexpr std::size_t Caption_On = 104;
inline constexpr std::size_t Caption = 168;
inline constexpr std::size_t Password = 232;
inline constexpr std::size_t Caption_Mask = 296;
inline constexpr std::size_t Font_Color_On = 360;
inline constexpr std::size_t Font_Color_Off = 364;
inline constexpr std::size_t Number = 368;
inline constexpr std::size_t Text = 496;
}  // namespace control_summary_offset

struct ControlSummary {
  int32_t Page;  // AndroidPage - 1
  int32_t Typ;   // 29 is sent as 0, 31 as 1
  int32_t Toggle;
  int32_t IgnoreRMO;
  int32_t Reserved;
  uint32_t Bg_Color_On;
  uint32_t Bg_Color_Off;
  double Factor;
  double Offset;
  double StandValue;
  double StandValueOff;
  double Step;
  double MinValue;
  double MaxValue;
  uint8_t Eis_Typ[kControlUnits];
  uint8_t Addr[kControlUnits][3];  // write address of each unit slot
  // Byte fields: zero-padded, but a text that fills the field has no NUL.
  char Caption_On[kSummaryTextSize];
  char Caption[kSummaryTextSize];
  char Password[kSummaryTextSize];
  char Caption_Mask[kSummaryTextSize];
  uint32_t Font_Color_On;
  uint32_t Font_Color_Off;
  double Number[kSummarySlots];
  char Text[kSummarySlots][kSummaryTextSize];
};

// Every byte zero.
void Control_Summary_Clear(ControlSummary& rec);

// The 1520-byte little-endian image.
void ControlSummary_ToBytes(const ControlSummary& rec, uint8_t (&out)[kControlSummarySize]);

// Finds logic blocks of "quorvan_logic_gui.ini" by type and name for the
// summaries of one pass; the file is loaded at the first lookup only.
class LogicBlockLookup {
 public:
  explicit LogicBlockLookup(const CSettings& settings);
  ~LogicBlockLookup();
  LogicBlockLookup(const LogicBlockLookup&) = delete;
  LogicBlockLookup& operator=(const LogicBlockLookup&) = delete;

  // Copies the input units (16) and output units (16) of the first block
  // of that type whose Name equals `name`; false when there is none.
  bool Find(int typ, const char* name, EibUnit (&in)[16], EibUnit (&out)[16]);

 private:
  const CSettings& m_settings;
  CMyIniFileMem* m_ini = nullptr;
};

// Builds the summary of one control (release 5.308). Returns false when the
// control gets none: AndroidPage below 1, a type without a summary, or a
// type-23 control whose logic block does not exist. `programs` is the
// time-switch table (32 programs) or nullptr when there is none; `blocks`
// serves the type-23 controls.
bool Control_Summary_Build(const PanelControl& control, const TimerProgram* programs, LogicBlockLookup& blocks,
                           ControlSummary& out);
