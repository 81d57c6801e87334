// Byte image and INI reader/writer of the logic block record.
#include "settings/logic_record.h"

#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/inifile.h"
#include "settings/ini_keys.h"
#include "settings/settings.h"

namespace {

namespace off = logic_record_offset;
void put_u8(uint8_t* out, std::size_t at, uint8_t v) { out[at] = v; }

void get_unit(const uint8_t* in, std::size_t at, EibUnit& unit) {
  EibUnit_From_Bytes(in + at, kEibUnitSize, unit);
}

// A fixed-width text: at most width - 1 characters and always a NUL.
void get_text(const uint8_t* in, std::size_t at, char* dest, std::size_t width) {
  // All width bytes are copied, then byte width - 1 is forced to NUL. With width 255, at most 254
  // characters survive even if the sender filled the field.
  std::memcpy(dest, in + at, width);
  dest[width - 1] = '\0';
}

void put_text(uint8_t* out, std::size_t at, const char* src, std::size_t width) {
  // Bytes after the first NUL go out as 0, so stale text never leaks.
  const std::size_t n = strnlen(src, width);
  // Only the characters up to the NUL are copied; the rest of the field stays as the caller's
  // buffer holds it, which LogicBlockRecord_ToBytes has already zeroed.
  std::memcpy(out + at, src, n);
}

}  // namespace

// memset zeroes every byte, padding included, so a record compared or sent whole carries no stale
// memory. The lock unit and the 16 input and output units then also go through EibUnit_Clear.
void LogicBlockRecord_Clear(LogicBlockRecord& rec) {
  std::memset(&rec, 0, sizeof rec);
  EibUnit_Clear(rec.EibUnitSperre);
  for (int i = 0; i < kLogicSlots; ++i) {
    EibUnit_Clear(rec.EibUnitIn[i]);
    EibUnit_Clear(rec.EibUnitOut[i]);
  }
}

// Zeroing the whole buffer first is what makes the unwritten bytes come out as 0: the two after
// Comment (542–543), the three after StateByte (6649–6651) and after WorkByte (6661–6663), the
// three after DoneByte up to 6676, and the tail of each text field after its NUL.
void LogicBlockRecord_ToBytes(const LogicBlockRecord& rec, uint8_t (&out)[kLogicBlockRecordSize]) {
  std::memset(out, 0, sizeof out);
  qv::put_u32le(out + off::UseIt, rec.UseIt);
  qv::put_u32le(out + off::Id, rec.Id);
  qv::put_u32le(out + off::Active, rec.Active);
  qv::put_u32le(out + off::RereadOutputs, rec.RereadOutputs);
  qv::put_f64le(out + off::Zykl, rec.Zykl);
  qv::put_u32le(out + off::Typ, rec.Typ);
  qv::put_u32le(out + off::Page, rec.Page);
  // Name occupies 32..286 and Comment 287..541, each kLogicTextSize (255) wide. That puts TypLogic
  // at 544, leaving a 2-byte gap.
  put_text(out, off::Name, rec.Name, kLogicTextSize);
  put_text(out, off::Comment, rec.Comment, kLogicTextSize);
  qv::put_u32le(out + off::TypLogic, rec.TypLogic);
  qv::put_u32le(out + off::X, rec.X);
  qv::put_u32le(out + off::Y, rec.Y);
  qv::put_u32le(out + off::W, rec.W);
  qv::put_u32le(out + off::H, rec.H);
  qv::put_f64le(out + off::ValueOutOn, rec.ValueOutOn);
  qv::put_f64le(out + off::ValueOutOff, rec.ValueOutOff);
  qv::put_u32le(out + off::UseValueOutOn, rec.UseValueOutOn);
  qv::put_u32le(out + off::UseValueOutOff, rec.UseValueOutOff);
  EibUnit_Put(out + off::EibUnitSperre, rec.EibUnitSperre);
  // Slot i of each array sits at its base offset plus i times the element width: 8 for doubles, 4
  // for int32, 1 for flag bytes and kEibUnitSize for units. For example, Param[2] is at 588 + 16 =
  // 604.
  for (int i = 0; i < kLogicSlots; ++i) {
    qv::put_f64le(out + off::Param + 8 * i, rec.Param[i]);
    EibUnit_Put(out + off::EibUnitIn + kEibUnitSize * i, rec.EibUnitIn[i]);
    qv::put_u32le(out + off::InvertInput + 4 * i, rec.InvertInput[i]);
    EibUnit_Put(out + off::EibUnitOut + kEibUnitSize * i, rec.EibUnitOut[i]);
    qv::put_u32le(out + off::InvertOutput + 4 * i, rec.InvertOutput[i]);
    qv::put_f64le(out + off::ValueIn + 8 * i, rec.ValueIn[i]);
    put_u8(out, off::ValueInValid + i, rec.ValueInValid[i]);
    qv::put_f64le(out + off::ValueOut + 8 * i, rec.ValueOut[i]);
    qv::put_f64le(out + off::ValueOutLast + 8 * i, rec.ValueOutLast[i]);
    put_u8(out, off::OutChanged + i, rec.OutChanged[i]);
  }
  qv::put_f64le(out + off::ValueSperre, rec.ValueSperre);
  put_u8(out, off::StateByte, rec.StateByte);
  qv::put_f64le(out + off::WorkValue, rec.WorkValue);
  put_u8(out, off::WorkByte, rec.WorkByte);
  qv::put_u32le(out + off::Counter0, rec.Counter0);
  qv::put_u32le(out + off::Counter1, rec.Counter1);
  put_u8(out, off::DoneByte, rec.DoneByte);
}

// Decoding goes into a local record and is assigned to `out` only at the end, so a refused size
// leaves the caller's record as it was. Unlike the INI reader, this also restores Id and the
// run-time state.
bool LogicBlockRecord_FromBytes(const uint8_t* in, std::size_t size, LogicBlockRecord& out) {
  if (in == nullptr || size != kLogicBlockRecordSize) return false;
  LogicBlockRecord rec;
  // Clearing first keeps gaps and padding zero. Any field the decoding below does not touch also
  // stays zero.
  LogicBlockRecord_Clear(rec);
  rec.UseIt = qv::get_i32le(in + off::UseIt);
  rec.Id = qv::get_i32le(in + off::Id);
  rec.Active = qv::get_i32le(in + off::Active);
  rec.RereadOutputs = qv::get_i32le(in + off::RereadOutputs);
  rec.Zykl = qv::get_f64le(in + off::Zykl);
  rec.Typ = qv::get_i32le(in + off::Typ);
  rec.Page = qv::get_i32le(in + off::Page);
  get_text(in, off::Name, rec.Name, kLogicTextSize);
  get_text(in, off::Comment, rec.Comment, kLogicTextSize);
  rec.TypLogic = qv::get_i32le(in + off::TypLogic);
  rec.X = qv::get_i32le(in + off::X);
  rec.Y = qv::get_i32le(in + off::Y);
  rec.W = qv::get_i32le(in + off::W);
  rec.H = qv::get_i32le(in + off::H);
  rec.ValueOutOn = qv::get_f64le(in + off::ValueOutOn);
  rec.ValueOutOff = qv::get_f64le(in + off::ValueOutOff);
  rec.UseValueOutOn = qv::get_i32le(in + off::UseValueOutOn);
  rec.UseValueOutOff = qv::get_i32le(in + off::UseValueOutOff);
  get_unit(in, off::EibUnitSperre, rec.EibUnitSperre);
  for (int i = 0; i < kLogicSlots; ++i) {
    rec.Param[i] = qv::get_f64le(in + off::Param + 8 * i);
    get_unit(in, off::EibUnitIn + kEibUnitSize * i, rec.EibUnitIn[i]);
    rec.InvertInput[i] = qv::get_i32le(in + off::InvertInput + 4 * i);
    get_unit(in, off::EibUnitOut + kEibUnitSize * i, rec.EibUnitOut[i]);
    rec.InvertOutput[i] = qv::get_i32le(in + off::InvertOutput + 4 * i);
    rec.ValueIn[i] = qv::get_f64le(in + off::ValueIn + 8 * i);
    rec.ValueInValid[i] = in[off::ValueInValid + i];
    rec.ValueOut[i] = qv::get_f64le(in + off::ValueOut + 8 * i);
    rec.ValueOutLast[i] = qv::get_f64le(in + off::ValueOutLast + 8 * i);
    rec.OutChanged[i] = in[off::OutChanged + i];
  }
  rec.ValueSperre = qv::get_f64le(in + off::ValueSperre);
  rec.StateByte = in[off::StateByte];
  rec.WorkValue = qv::get_f64le(in + off::WorkValue);
  rec.WorkByte = in[off::WorkByte];
  rec.Counter0 = qv::get_i32le(in + off::Counter0);
  rec.Counter1 = qv::get_i32le(in + off::Counter1);
  rec.DoneByte = in[off::DoneByte];
  out = rec;
  return true;
}

namespace {

namespace ini = qv::ini;
using R = LogicBlockRecord;

// The configuration keys of a block section, in reading order; UseIt comes
// first and is read on its own.
constexpr ini::Key<R> kUseIt = ini::Int<&R::UseIt>(nullptr, "UseIt", 0);
// These are read and written in this order after UseIt. A missing key takes the default listed
// here, for example Active 1, W and H 200, and UseValueOutOn and UseValueOutOff 1. Id and the
// run-time state have no key, so they stay zero on reading.
constexpr ini::Key<R> kLogicKeys[] = {
    ini::Int<&R::Typ>(nullptr, "Typ", 0),
    ini::Int<&R::Page>(nullptr, "Page", 0),
    ini::Text<&R::Name>(nullptr, "Name", ""),
    ini::Text<&R::Comment>(nullptr, "Comment", ""),
    ini::Int<&R::TypLogic>(nullptr, "TypLogic", 0),
    ini::Int<&R::RereadOutputs>(nullptr, "RereadOutputs", 0),
    ini::Int<&R::Active>(nullptr, "Active", 1),
    ini::Double<&R::Zykl>(nullptr, "Zykl", 0.0),
    ini::Unit<&R::EibUnitSperre>(nullptr, "EibUnitSperre"),
    ini::Int<&R::X>(nullptr, "X", 0),
    ini::Int<&R::Y>(nullptr, "Y", 0),
    ini::Int<&R::W>(nullptr, "W", 200),
    ini::Int<&R::H>(nullptr, "H", 200),
    ini::Double<&R::ValueOutOn>(nullptr, "ValueOutOn", 0.0),
    ini::Double<&R::ValueOutOff>(nullptr, "ValueOutOff", 0.0),
    ini::Int<&R::UseValueOutOn>(nullptr, "UseValueOutOn", 1),
    ini::Int<&R::UseValueOutOff>(nullptr, "UseValueOutOff", 1),
    ini::Unit<&R::EibUnitIn>(nullptr, "EibUnitIn_%d"),
    ini::Unit<&R::EibUnitOut>(nullptr, "EibUnitOut_%d"),
    ini::Int<&R::InvertInput>(nullptr, "InvertInput_%d", 0),
    ini::Int<&R::InvertOutput>(nullptr, "InvertOutput_%d", 0),
    ini::Double<&R::Param>(nullptr, "Param_%d", 0.0),
};

constexpr char kControlPrefix[] = "Control_";

// For example, section_name(3) gives "Control_3", the form Logic_Control_Number parses back to 3.
std::string section_name(int n) { return kControlPrefix + std::to_string(n); }

int read_control(const CSettings& settings, ini::KeySource& src, const char* section, LogicBlockRecord& rec) {
  // Clearing comes first so an unused block (UseIt 0) returns with every other field zero, not
  // with values left over from an earlier read.
  LogicBlockRecord_Clear(rec);
  const ini::ReadContext ctx{&settings.m_eib_units, &settings, nullptr, -1, true};
  ini::detail::read_key(src, &rec, kUseIt.core, ctx, section, -1);
  // A section whose UseIt is 0 or missing stops here and reports 0, and no further keys of that
  // section are consulted.
  if (rec.UseIt == 0) return 0;
  for (const ini::Key<R>& k : kLogicKeys) ini::detail::read_key(src, &rec, k.core, ctx, section, -1);
  return rec.UseIt;
}

struct LogicGlobal {
  int32_t Logic_Realtime;
  int32_t VerzAktiv;
};
constexpr ini::Key<LogicGlobal> kLogicGlobalKeys[] = {
    ini::Int<&LogicGlobal::Logic_Realtime>(nullptr, "Logic_Realtime", 0),
    ini::Int<&LogicGlobal::VerzAktiv>(nullptr, "VerzAktiv", 0),
};
constexpr ini::Record<LogicGlobal> kLogicGlobal{kLogicGlobalKeys};

}  // namespace

// Builds a read-only key source over the whole loaded file and reads the block from its
// "Control_<n>" section.
int Read_Logic_Control(const CSettings& settings, int n, CMyIniFileMem& file, LogicBlockRecord& rec) {
  ini::KeySource src(file, ini::KeySource::ReadOnly{});
  return read_control(settings, src, section_name(n).c_str(), rec);
}

int Read_Logic_Control(const CSettings& settings, CMyIniFileMem::Section& section, const char* path,
                       LogicBlockRecord& rec) {
  ini::KeySource src(section, path, ini::KeySource::ReadOnly{});
  return read_control(settings, src, section.Name().c_str(), rec);
}

int Logic_Control_Number(const std::string& section_name) {
  // sizeof includes the terminating NUL, so prefix is 8, the length of "Control_".
  const std::size_t prefix = sizeof kControlPrefix - 1;
  if (section_name.compare(0, prefix, kControlPrefix) != 0) return -1;
  const std::string digits = section_name.substr(prefix);
  // At most 9 digits: every such number is an int.
  if (digits.empty() || digits.size() > 9 || (digits[0] == '0' && digits.size() > 1)) return -1;
  int n = 0;
  for (const char c : digits) {
    // Any non-digit rejects the name, so a sign or trailing text such as "Control_5a" gives -1.
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

void Read_Logic_Global(CMyIniFileMem::Section& section, const char* path, int& logic_realtime, int& verz_aktiv) {
  // VerzAktiv starts at the caller's value and Logic_Realtime at 0, the value it keeps when the
  // key is missing.
  LogicGlobal global{0, verz_aktiv};
  // Presence is checked before reading, so a missing VerzAktiv cannot overwrite the caller's value
  // with the key's default of 0.
  const bool has_delay = section.Find("VerzAktiv") != nullptr;
  ini::KeySource src(section, path, ini::KeySource::ReadOnly{});
  ini::Read(src, global, kLogicGlobal, ini::ReadContext{});
  logic_realtime = global.Logic_Realtime;
  if (has_delay) verz_aktiv = global.VerzAktiv;
}

void Write_Logic_Control(int n, CMyIniFileMem& file, LogicBlockRecord& rec) {
  // UseIt is forced to 1 in the caller's record, so the written section reads back as a block in
  // use and is not taken for the end of the list.
  rec.UseIt = 1;
  const std::string section = section_name(n);
  ini::detail::write_key(file, &rec, kUseIt.core, section.c_str(), -1);
  // Writing follows the reading order: UseIt first, then each configuration key. Id and the
  // run-time state are not written.
  for (const ini::Key<R>& k : kLogicKeys) ini::detail::write_key(file, &rec, k.core, section.c_str(), -1);
}
