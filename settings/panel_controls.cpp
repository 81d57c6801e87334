// Panel controls of the dialog files, and the 1520-byte summaries of
// release 5.308. A control section is one key table for the key engine;
// the summary is written field by field at its offsets.
#include "settings/panel_controls.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/bytes.h"
#include "foundation/inifile.h"
#include "foundation/saturate.h"
#include "settings/logic_record.h"
#include "settings/scene_timer_files.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

using C = PanelControl;

// Slot 0 of the unit names has a key without a number ("Eib_Unit_Name"),
// slots 1 .. 4 carry theirs ("Eib_Unit_Name_1" ..).
void* at_unit_name_0(void* rec, int) { return static_cast<C*>(rec)->Eib_Unit_Name[0]; }
// The key engine's index i counts from 0, so index 0 reaches Eib_Unit_Name[1]. Slot 0 has a key of
// its own through at_unit_name_0.
void* at_unit_name_n(void* rec, int i) { return static_cast<C*>(rec)->Eib_Unit_Name[1 + i]; }

// Built by hand because the names are rows of a two-dimensional array, reached through an accessor
// rather than a field pointer. The width is one row's size. `first` and `count` tell the engine
// which numbers the key takes: slot 0 is read with count 0 and first 0, and the numbered slots
// with first 1.
constexpr ini::Key<C> unit_name_key(const char* key, void* (*at)(void*, int), int first, int count) {
  ini::Key<C> k{ini::detail::make_core(nullptr, key, ini::Get::Text, ini::Field::Text,
                                       static_cast<uint16_t>(sizeof(C::Eib_Unit_Name[0])), at, count)};
  k.core.first = first;
  return k;
}

// UseIt stays outside kControlKeys so that Read_Control can read it alone and stop on 0, and so
// that Write_Control puts it first in every section.
constexpr ini::Key<C> kUseIt = ini::Int<&C::UseIt>(nullptr, "UseIt", 0);
// Write_Control writes the keys in this order after UseIt, and Read_Control reads them in it.
constexpr ini::Key<C> kControlKeys[] = {
    ini::Int<&C::Active>(nullptr, "Active", 1),
    ini::Int<&C::Version_Control>(nullptr, "Version_Control", 0),
    ini::Text<&C::Parent_Name>(nullptr, "Parent_Name", ""),
    unit_name_key("Eib_Unit_Name", &at_unit_name_0, 0, 0),
    unit_name_key("Eib_Unit_Name_%d", &at_unit_name_n, 1, kControlUnits - 1),
    ini::Int<&C::Typ>(nullptr, "Typ", 0),
    ini::Text<&C::Name>(nullptr, "Name", ""),
    ini::Text<&C::Caption_On>(nullptr, "Caption_On", ""),
    ini::Text<&C::Caption>(nullptr, "Caption", ""),
    ini::Text<&C::Caption_Mask>(nullptr, "Caption_Mask", ""),
    ini::Text<&C::Image1>(nullptr, "Image1", ""),
    ini::Text<&C::Image2>(nullptr, "Image2", ""),
    ini::Int<&C::TextAlign>(nullptr, "TextAlign", 0),
    ini::Int<&C::TextAlignV>(nullptr, "TextAlignV", 1),
    ini::Double<&C::Factor>(nullptr, "Factor", 1.0),
    ini::Double<&C::Offset>(nullptr, "Offset", 0.0),
    ini::Int<&C::x>(nullptr, "x", 0),
    ini::Int<&C::y>(nullptr, "y", 0),
    ini::Int<&C::w>(nullptr, "w", 0),
    ini::Int<&C::h>(nullptr, "h", 0),
    ini::Int<&C::Toggle>(nullptr, "Toggle", 0),
    ini::Int<&C::Frame>(nullptr, "Frame", 0),
    ini::Int<&C::Vertical>(nullptr, "Vertical", 0),
    ini::Int<&C::FrameWidth>(nullptr, "FrameWidth", 1),
    ini::Int<&C::Scale>(nullptr, "Scale", 0),
    ini::Int<&C::Transparent>(nullptr, "Transparent", 0),
    ini::Int<&C::Opacity>(nullptr, "Opacity", 100),
    ini::Double<&C::Rotate>(nullptr, "Rotate", 0.0),
    ini::Double<&C::Zoom>(nullptr, "Zoom", 100.0),
    ini::Int<&C::Hidden>(nullptr, "Hidden", 0),
    ini::Int<&C::AndroidPage>(nullptr, "AndroidPage", 0),
    ini::Int<&C::IgnoreRMO>(nullptr, "IgnoreRMO", 0),
    ini::Double<&C::StandValue>(nullptr, "StandValue", 0.0),
    ini::Double<&C::StandValueOff>(nullptr, "StandValueOff", 0.0),
    ini::Double<&C::Step>(nullptr, "Step", 1.0),
    ini::Text<&C::Font_Name>(nullptr, "Font_Name", "Sans Seriv"),
    ini::Text<&C::Password>(nullptr, "Password", ""),
    ini::ULong<&C::Id_Group>(nullptr, "Id_Group", 0),
    ini::Int<&C::Font_Size>(nullptr, "Font_Size", 12),
    ini::Int<&C::Font_Weight>(nullptr, "Font_Weight", 50),
    ini::ULong<&C::Font_Color_On>(nullptr, "Font_Color_On", 0),
    ini::ULong<&C::Font_Color_Off>(nullptr, "Font_Color_Off", 0),
    ini::ULong<&C::Bg_Color_On>(nullptr, "Bg_Color_On", 0xffffff),
    ini::ULong<&C::Bg_Color_Off>(nullptr, "Bg_Color_Off", 0xffffff),
    ini::Double<&C::MinValue>(nullptr, "MinValue", 0.0),
    ini::Double<&C::MaxValue>(nullptr, "MaxValue", 255.0),
    ini::Double<&C::Param_Float>(nullptr, "Param_Float_%d", 0.0),
    ini::Text<&C::Param_Str>(nullptr, "Param_Str_%d", ""),
    ini::Unit<&C::Eib_Unit_Disable>(nullptr, "Eib_Unit_Disable"),
    ini::Unit<&C::Eib_Unit_Hide>(nullptr, "Eib_Unit_Hide"),
};

// key_name fills in the number, so n = 3 gives the section "Control_3".
std::string control_section(int n) { return ini::key_name("Control_%d", n); }

// ------------------------------------------------ summary image

// At most `width` characters of a terminated text, zero-padded; a text of
// `width` characters or more fills the field without a NUL.
template <std::size_t N>
void copy_padded(char (&dest)[kSummaryTextSize], const char (&src)[N]) {
  // Zeroing the whole field first gives the zero padding after a short text.
  std::memset(dest, 0, kSummaryTextSize);
  // strnlen stops at the source array's size N, so an unterminated source is not over-read. The
  // copy is also capped at the field width: a 100-character text in a 256-byte source fills all 64
  // bytes with no NUL.
  std::memcpy(dest, src, strnlen(src, N < kSummaryTextSize ? N : kSummaryTextSize));
}

void set_unit_slot(ControlSummary& s, int slot, const EibUnit& u, bool dpt6_as_14) {
  // Only when asked (the logic-block outputs of type 23) does an Eis_Typ of 6 go into the summary
  // as 14; every other type is copied as it is.
  s.Eis_Typ[slot] = (dpt6_as_14 && u.Eis_Typ == 6) ? 14 : u.Eis_Typ;
  // Only the first three bytes of the write address reach the summary.
  std::memcpy(s.Addr[slot], u.Addr_Write, 3);
}

// Group address and type of a unit as the phone app reads them.
void set_address_text(char (&dest)[kSummaryTextSize], const EibUnit& u) {
  std::memset(dest, 0, kSummaryTextSize);
  // Three digits for each address byte and then the type: address {1, 2, 3} with Eis_Typ 5 gives
  // "001002003005". snprintf cuts a longer result at the field size.
  std::snprintf(dest, kSummaryTextSize, "%03d%03d%03d%03d", u.Addr_Write[0], u.Addr_Write[1], u.Addr_Write[2],
                u.Eis_Typ);
}

// Only these Typ values get a summary; for any other, Control_Summary_Build returns false.
bool has_summary(int typ) {
  switch (typ) {
    case 0: case 1: case 2: case 3: case 4: case 9: case 17: case 21:
    case 22: case 23: case 26: case 28: case 29: case 31:
      return true;
    default:
      return false;
  }
}

// Number 2 .. 11 and text 0 of a time-switch control come from its channel.
void fill_time_switch(const PanelControl& c, const TimerProgram* programs, ControlSummary& s) {
  // saturate_cast clamps an out-of-range double before the range checks. A program or channel
  // outside its range then falls back to 0, so Param_Float[0] = -2 selects program 0.
  int p = qv::saturate_cast<int>(c.Param_Float[0]);
  int ch = qv::saturate_cast<int>(c.Param_Float[1]);
  if (p < 0 || p >= kTimerPrograms) p = 0;
  if (ch < 0 || ch >= kTimerChannels) ch = 0;
  // With no program table, every channel field reads as zero.
  static const TimerProgram kNoProgram{};
  const TimerProgram& prog = programs != nullptr ? programs[p] : kNoProgram;
  s.Number[2] = prog.Time_On[ch].Hour;
  s.Number[3] = prog.Time_On[ch].Minute;
  s.Number[4] = prog.Time_Off[ch].Hour;
  s.Number[5] = prog.Time_Off[ch].Minute;
  s.Number[6] = prog.WeekDays[ch];
  s.Number[7] = prog.Use_Off_Value[ch];
  s.Number[8] = prog.On_Off_Enable[ch];
  s.Number[9] = prog.UseYearTimer;
  // Numbers 10 and 11 come from the control's own parameters 3 and 4, not from the channel.
  // Numbers 0 and 1 keep the generic fill.
  s.Number[10] = c.Param_Float[3];
  s.Number[11] = c.Param_Float[4];
  // The caption takes 63 bytes; the slot's last byte keeps the generic fill.
  constexpr std::size_t kCaption = kSummaryTextSize - 1;
  std::memset(s.Text[0], 0, kCaption);
  const char* caption = prog.Caption_On_Off[ch];
  std::memcpy(s.Text[0], caption, strnlen(caption, kCaption));
}

}  // namespace

// After the byte-wise zeroing, each unit, including the disable and hide units, goes through
// EibUnit_Clear. Units therefore hold what EibUnit_Clear sets, not just zero bytes.
void Control_Record_Clear(PanelControl& rec) {
  std::memset(&rec, 0, sizeof rec);
  for (EibUnit& u : rec.Eib_Unit) EibUnit_Clear(u);
  EibUnit_Clear(rec.Eib_Unit_Disable);
  EibUnit_Clear(rec.Eib_Unit_Hide);
}

// Returns UseIt. A 0, from an absent section or an unused control, leaves every other field as it
// was, unread. A negative UseIt counts as in use.
int Read_Control(const CSettings& settings, CMyIniFileMem& file, int n, PanelControl& rec) {
  const std::string section = control_section(n);
  ini::KeySource src(file);
  const ini::ReadContext ctx{&settings.m_eib_units, &settings, nullptr, -1, true};
  ini::detail::read_key(src, &rec, kUseIt.core, ctx, section.c_str(), -1);
  if (rec.UseIt == 0) return 0;
  for (const ini::Key<C>& k : kControlKeys) ini::detail::read_key(src, &rec, k.core, ctx, section.c_str(), -1);
  // A Factor of 0 in the file, or a missing key with a stored 0, becomes 1.0.
  if (rec.Factor == 0.0) rec.Factor = 1.0;
  // A unit is resolved by name only when its name is non-empty; otherwise the unit keeps what the
  // record held before.
  for (int i = 0; i < kControlUnits; ++i) {
    if (rec.Eib_Unit_Name[i][0] != '\0') settings.Get_Eib_Unit(rec.Eib_Unit_Name[i], rec.Eib_Unit[i]);
  }
  return rec.UseIt;
}

// Writes only the names of the units, not their resolved contents. Write_Control mirrors
// Read_Control: UseIt first, then the table.
void Write_Control(CMyIniFileMem& file, int n, const PanelControl& rec) {
  const std::string section = control_section(n);
  ini::detail::write_key(file, &rec, kUseIt.core, section.c_str(), -1);
  for (const ini::Key<C>& k : kControlKeys) ini::detail::write_key(file, &rec, k.core, section.c_str(), -1);
}

// Dialog files are numbered from 0, and the scan stops at the first missing number. With
// quorvan_dlg_0, _1 and _3 present, only 0 and 1 are read and the result is 2. The result counts
// files, not controls. In each file, controls are read from Control_0 up to the first whose UseIt
// is 0, or up to kDialogControlLimit.
int Read_Dialog_Files(const CSettings& settings, std::vector<PanelControl>& out) {
  out.clear();
  int files = 0;
  for (int d = 0; d < kDialogFileLimit; ++d) {
    const std::string name = ini::key_name("quorvan_dlg_%d.ini", d);
    if (!file_exists(settings.Config_Path(name.c_str()).c_str())) break;
    const auto main_config = settings.m_main_config.Get();
    CMyIniFileMem file(main_config->m_base_dir, main_config->m_path_config, name.c_str());
    ++files;
    for (int n = 0; n < kDialogControlLimit; ++n) {
      out.emplace_back();  // zeroed, units cleared
      if (Read_Control(settings, file, n, out.back()) == 0) {
        // The unused control is dropped, so `out` holds only controls in use.
        out.pop_back();
        break;
      }
    }
  }
  return files;
}

// ------------------------------------------------------------ summaries

void Control_Summary_Clear(ControlSummary& rec) { std::memset(&rec, 0, sizeof rec); }

// Zeroing the whole buffer first leaves the gaps between offsets at zero. The ints are stored as
// their 32-bit little-endian pattern, so -1 becomes FF FF FF FF. The text fields are copied at
// full width, padding included.
void ControlSummary_ToBytes(const ControlSummary& s, uint8_t (&out)[kControlSummarySize]) {
  namespace off = control_summary_offset;
  std::memset(out, 0, sizeof out);
  qv::put_u32le(out + off::Page, static_cast<uint32_t>(s.Page));
  qv::put_u32le(out + off::Typ, static_cast<uint32_t>(s.Typ));
  qv::put_u32le(out + off::Toggle, static_cast<uint32_t>(s.Toggle));
  qv::put_u32le(out + off::IgnoreRMO, static_cast<uint32_t>(s.IgnoreRMO));
  qv::put_u32le(out + off::Reserved, static_cast<uint32_t>(s.Reserved));
  qv::put_u32le(out + off::Bg_Color_On, s.Bg_Color_On);
  qv::put_u32le(out + off::Bg_Color_Off, s.Bg_Color_Off);
  qv::put_f64le(out + off::Factor, s.Factor);
  qv::put_f64le(out + off::Offset, s.Offset);
  qv::put_f64le(out + off::StandValue, s.StandValue);
  qv::put_f64le(out + off::StandValueOff, s.StandValueOff);
  qv::put_f64le(out + off::Step, s.Step);
  qv::put_f64le(out + off::MinValue, s.MinValue);
  qv::put_f64le(out + off::MaxValue, s.MaxValue);
  for (int i = 0; i < kControlUnits; ++i) {
    out[off::Eis_Typ + i] = s.Eis_Typ[i];
    std::memcpy(out + off::Addr + 3 * i, s.Addr[i], 3);
  }
  std::memcpy(out + off::Caption_On, s.Caption_On, kSummaryTextSize);
  std::memcpy(out + off::Caption, s.Caption, kSummaryTextSize);
  std::memcpy(out + off::Password, s.Password, kSummaryTextSize);
  std::memcpy(out + off::Caption_Mask, s.Caption_Mask, kSummaryTextSize);
  qv::put_u32le(out + off::Font_Color_On, s.Font_Color_On);
  qv::put_u32le(out + off::Font_Color_Off, s.Font_Color_Off);
  for (int i = 0; i < kSummarySlots; ++i) {
    qv::put_f64le(out + off::Number + 8 * i, s.Number[i]);
    std::memcpy(out + off::Text + kSummaryTextSize * i, s.Text[i], kSummaryTextSize);
  }
}

// Keeps a reference to the settings, so they must outlive the lookup. The logic file is opened
// only on the first Find and kept until destruction.
LogicBlockLookup::LogicBlockLookup(const CSettings& settings) : m_settings(settings) {}

LogicBlockLookup::~LogicBlockLookup() { delete m_ini; }

// Every call scans the logic blocks again from block 0 until Read_Logic_Control returns 0. The
// first block whose type and name both match supplies all 16 inputs and outputs. If none matches,
// the result is false and `in` and `out` are untouched.
bool LogicBlockLookup::Find(int typ, const char* name, EibUnit (&in)[16], EibUnit (&out)[16]) {
  if (m_ini == nullptr) {
    const auto main_config = m_settings.m_main_config.Get();
    m_ini = new CMyIniFileMem(main_config->m_base_dir, main_config->m_path_config,
                              kLogicFileName);
  }
  static_assert(kLogicSlots == 16, "logic blocks have 16 inputs and outputs");
  // One record on the heap: it is several kilobytes.
  auto rec = std::make_unique<LogicBlockRecord>();
  for (int n = 0;; ++n) {
    if (Read_Logic_Control(m_settings, n, *m_ini, *rec) == 0) return false;
    if (rec->Typ == typ && std::strcmp(rec->Name, name) == 0) {
      for (int i = 0; i < kLogicSlots; ++i) {
        in[i] = rec->EibUnitIn[i];
        out[i] = rec->EibUnitOut[i];
      }
      return true;
    }
  }
}

bool Control_Summary_Build(const PanelControl& c, const TimerProgram* programs, LogicBlockLookup& blocks,
                           ControlSummary& s) {
  // AndroidPage is counted from 1 in the control and from 0 in the summary: page 1 becomes Page 0.
  if (c.AndroidPage < 1 || !has_summary(c.Typ)) return false;
  Control_Summary_Clear(s);
  s.Page = c.AndroidPage - 1;
  // Types 29 and 31 appear to the app as 0 and 1; all other types pass unchanged.
  s.Typ = c.Typ == 29 ? 0 : c.Typ == 31 ? 1 : c.Typ;
  s.Toggle = c.Toggle;
  s.IgnoreRMO = c.IgnoreRMO;
  s.Bg_Color_On = c.Bg_Color_On;
  s.Bg_Color_Off = c.Bg_Color_Off;
  s.Factor = c.Factor;
  s.Offset = c.Offset;
  s.StandValue = c.StandValue;
  s.StandValueOff = c.StandValueOff;
  s.Step = c.Step;
  s.MinValue = c.MinValue;
  s.MaxValue = c.MaxValue;
  for (int i = 0; i < kControlUnits; ++i) set_unit_slot(s, i, c.Eib_Unit[i], false);
  copy_padded(s.Caption_On, c.Caption_On);
  copy_padded(s.Caption, c.Caption);
  copy_padded(s.Password, c.Password);
  copy_padded(s.Caption_Mask, c.Caption_Mask);
  s.Font_Color_On = c.Font_Color_On;
  s.Font_Color_Off = c.Font_Color_Off;
  // The generic fill takes the first kSummaryTextSize bytes of each parameter text. The cases
  // below then override slots.
  for (int i = 0; i < kSummarySlots; ++i) {
    s.Number[i] = c.Param_Float[i];
    std::memcpy(s.Text[i], c.Param_Str[i], kSummaryTextSize);
  }

  switch (c.Typ) {
    case 9:  // one long text over slots 0 and 1
      // Type 9 carries one text wider than a slot: its second part, the next kSummaryTextSize
      // bytes of Param_Str[0], replaces Text[1].
      std::memcpy(s.Text[1], c.Param_Str[0] + kSummaryTextSize, kSummaryTextSize);
      break;
    case 26:  // one long text over slots 4 and 5
      std::memcpy(s.Text[5], c.Param_Str[4] + kSummaryTextSize, kSummaryTextSize);
      break;
    case 17:
      fill_time_switch(c, programs, s);
      break;
    case 23: {
      // With no block name, the generic fill stands and a summary is still produced.
      if (c.Param_Str[0][0] == '\0') break;
      EibUnit in[16];
      EibUnit outs[16];
      // A named logic block of type 13 that cannot be found means no summary for this control at
      // all.
      if (!blocks.Find(13, c.Param_Str[0], in, outs)) return false;
      // Outputs 0 to 2 fill unit slots 0 to 2, with type 6 shown as 14. Inputs 0 and 2 fill slots
      // 3 and 4. Inputs 3 to 10 become Text 0 to 7 as address strings, and inputs 1 and 11 become
      // Text 8 and 9.
      for (int i = 0; i < 3; ++i) set_unit_slot(s, i, outs[i], true);
      set_unit_slot(s, 3, in[0], false);
      set_unit_slot(s, 4, in[2], false);
      for (int i = 0; i < 8; ++i) set_address_text(s.Text[i], in[3 + i]);
      set_address_text(s.Text[8], in[1]);
      set_address_text(s.Text[9], in[11]);
      break;
    }
    default:
      break;
  }
  return true;
}
