// Scene and time-switch records: wire image and INI readers/writers.
//
// The key engine of ini_keys.h is not used here: the scene entries end at
// the first unused entry, the timer keys are grouped per switch point, and
// day calendars and times are texts of their own form.
#include "settings/scene_timer_files.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/inifile.h"
#include "foundation/log.h"
#include "settings/settings.h"
#include "settings/unit_table.h"

// The lock units are the last field of the image, so their offset plus eight units must land
// exactly on the image size. With the offsets shown, each unit array spans 4484 - 3180 = 1304
// bytes. Moving any offset without adjusting the others stops the build here.
static_assert(timer_program_offset::Eib_Unit_Sperre + kTimerChannels * kEibUnitSize == kTimerProgramSize,
              "time-switch program layout adds up to 5788 bytes");
// The caption starts at 8 and is 255 bytes wide, so 8 + 255 + 1 = 264 = Time_On. Byte 263 is the
// padding byte, and it stays 0 because TimerProgram_ToBytes zero-fills first.
static_assert(timer_program_offset::Caption + kTimerCaptionSize + 1 == timer_program_offset::Time_On,
              "one padding byte after the caption");

namespace {

namespace off = timer_program_offset;

// At most width - 1 characters, so the field always ends in a NUL on the
// wire, whatever the record holds.
void put_text(uint8_t* out, std::size_t at, const char* src, std::size_t width) {
  // strnlen stops at the first NUL or after width - 1 bytes, and nothing past that is written. The
  // last byte of the field therefore keeps whatever `out` held, which is 0 only because the caller
  // cleared the buffer. For width 255, a caption with no terminator sends 254 characters.
  std::memcpy(out + at, src, strnlen(src, width - 1));
}

// The decimal number at the start of a text, as atoi reads it but without
// its undefined overflow: beyond the int range gives the range's end.
int leading_int(const char* text) {
  // strtol skips leading blanks, takes an optional sign and stops at the first non-digit, so
  // "12:30:00" gives 12 and a text with no digits gives 0. Where long is 64 bits, the two checks
  // below do the clamping.
  const long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Clamps a value from GetLong into the int32 range, so a key of 5000000000 is stored as
// 2147483647. This only matters where long is wider than 32 bits.
int32_t to_int32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// "hh:mm:ss": the hour at the start, the minute from the fourth and the
// second from the seventh character. Shorter texts keep the time as it is,
// and so do texts that give no time of day (logged).
void read_time(CMyIniFileMem& ini, const char* section, const char* key, TimerTime& t) {
  // A missing key yields the default text, which passes every check and sets the time to 00:00:00.
  // Only short or out-of-range texts keep the old time.
  const char* text = ini.GetString(section, key, "00:00:00");
  // For example, "7:30" has 4 characters and returns here, leaving all three fields unchanged.
  if (std::strlen(text) < 8) return;
  // Fixed positions 0, 3 and 6 are read and the separators are never checked, so "12-30-45" reads
  // the same as "12:30:45".
  const int hour = leading_int(text);
  const int minute = leading_int(text + 3);
  const int second = leading_int(text + 6);
  // If any part is out of range, all three old values are kept, and the log shows that kept time.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    log_printf("CSettings::Read_Timer - [%s] %s: no time of day, kept %02d:%02d:%02d\n", section, key, t.Hour,
               t.Minute, t.Second);
    return;
  }
  // Assignment happens only after all three parts pass, so the time is never left half updated.
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
}

void write_time(CMyIniFileMem& ini, const char* section, const char* key, const TimerTime& t) {
  // 48 bytes holds three full-width ints even when they are out of range: 3 × 11 characters, 2
  // colons and the NUL make 36.
  char text[48];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  ini.SetString(section, key, text);
}

// The name is first copied into a buffer of the unit-name size, and the unit is then filled by the
// table lookup under that name.
void read_unit(CMyIniFileMem& ini, const EibUnitTable& units, const char* section, const char* key, EibUnit& unit) {
  char name[kEibUnitNameSize];
  ini.CopyString(name, sizeof name, section, key, "");
  units.Get_Eib_Unit(name, unit);
}

}  // namespace

void Scene_Clear(Scene& scene) {
  // After the zero fill, each entry's unit also goes through EibUnit_Clear, so whatever that sets
  // for an empty unit holds as well.
  std::memset(&scene, 0, sizeof scene);
  for (auto& e : scene.Entry) EibUnit_Clear(e.Unit);
}

void TimerProgram_Clear(TimerProgram& prog) {
  // The same applies to both unit arrays of every channel: first the zero fill, then
  // EibUnit_Clear.
  std::memset(&prog, 0, sizeof prog);
  for (int c = 0; c < kTimerChannels; ++c) {
    EibUnit_Clear(prog.Eib_Unit[c]);
    EibUnit_Clear(prog.Eib_Unit_Sperre[c]);
  }
}

void TimerProgram_ToBytes(const TimerProgram& p, uint8_t (&out)[kTimerProgramSize]) {
  // This zero fill supplies the padding byte, every text terminator and the zero tails of the text
  // fields.
  std::memset(out, 0, sizeof out);
  qv::put_u32le(out + off::UseIt, p.UseIt);
  qv::put_u32le(out + off::UseYearTimer, p.UseYearTimer);
  put_text(out, off::Caption, p.Caption, kTimerCaptionSize);
  for (int c = 0; c < kTimerChannels; ++c) {
    // Each TimerTime is three 4-byte ints, so channel 2's on time starts at 264 + 24 = 288, and
    // eight channels end at 360 = Time_Off.
    const std::size_t t3 = static_cast<std::size_t>(c) * 12;
    const std::size_t i4 = static_cast<std::size_t>(c) * 4;
    const std::size_t d8 = static_cast<std::size_t>(c) * 8;
    qv::put_u32le(out + off::Time_On + t3, p.Time_On[c].Hour);
    qv::put_u32le(out + off::Time_On + t3 + 4, p.Time_On[c].Minute);
    qv::put_u32le(out + off::Time_On + t3 + 8, p.Time_On[c].Second);
    qv::put_u32le(out + off::Time_Off + t3, p.Time_Off[c].Hour);
    qv::put_u32le(out + off::Time_Off + t3 + 4, p.Time_Off[c].Minute);
    qv::put_u32le(out + off::Time_Off + t3 + 8, p.Time_Off[c].Second);
    qv::put_u32le(out + off::Send_Zykl + i4, p.Send_Zykl[c]);
    qv::put_u32le(out + off::Send_Zykl_Off + i4, p.Send_Zykl_Off[c]);
    // Channel c's caption starts at 520 + 255c, and eight captions end at 520 + 2040 = 2560 =
    // Eib_Value.
    put_text(out, off::Caption_On_Off + static_cast<std::size_t>(c) * kTimerCaptionSize, p.Caption_On_Off[c],
             kTimerCaptionSize);
    qv::put_f64le(out + off::Eib_Value + d8, p.Eib_Value[c]);
    qv::put_f64le(out + off::Eib_Value_Off + d8, p.Eib_Value_Off[c]);
    qv::put_u32le(out + off::Use_Off_Value + i4, p.Use_Off_Value[c]);
    qv::put_u32le(out + off::Sperre_Inv + i4, p.Sperre_Inv[c]);
    qv::put_u32le(out + off::On_Off_Enable + i4, p.On_Off_Enable[c]);
    // The one-byte channel fields occupy consecutive bytes: WeekDays takes 2784..2791 and the Days
    // calendar starts right after at 2792.
    out[off::WeekDays + c] = p.WeekDays[c];
    out[off::State + c] = p.State[c];
    out[off::Lock_Active + c] = p.Lock_Active[c];
    EibUnit_Put(out + off::Eib_Unit + static_cast<std::size_t>(c) * kEibUnitSize, p.Eib_Unit[c]);
    EibUnit_Put(out + off::Eib_Unit_Sperre + static_cast<std::size_t>(c) * kEibUnitSize, p.Eib_Unit_Sperre[c]);
  }
  for (int m = 0; m < kTimerMonths; ++m) {
    // Month m starts at 2792 + 31m, and twelve months end at 3164 = State.
    std::memcpy(out + off::Days + static_cast<std::size_t>(m) * kTimerMonthDays, p.Days[m], kTimerMonthDays);
  }
}

// ------------------------------------------------------------------ scenes

int Read_Scenes(const char* path, const EibUnitTable& units, int first, Scene* records, int count) {
  // Bad arguments return 0 before the file is touched.
  if (path == nullptr || records == nullptr || count <= 0 || first < 0) return 0;
  CMyIniFileMem ini;
  // The result of Load is ignored, so a missing or unreadable file reads as the defaults.
  ini.Load("", path);
  char section[32];
  char key[32];
  for (int r = 0; r < count; ++r) {
    Scene& s = records[r];
    std::snprintf(section, sizeof section, "Scene_%d", first + r);
    ini.CopyString(s.Name, sizeof s.Name, section, "Name", "");
    // The formatted default would read back as 0.1; a missing key takes the
    // single-precision value itself.
    const CMyIniFileMem::Section* sec = ini.FindSection(section);
    s.Delay = (sec != nullptr && sec->Find("Delay") != nullptr) ? ini.GetDouble(section, "Delay", 0.0)
                                                                 : kSceneDefaultDelay;
    for (int j = 0; j < kSceneEntries; ++j) {
      SceneEntry& e = s.Entry[j];
      std::snprintf(key, sizeof key, "UseIt_%d", j);
      // UseIt is stored before the test, so the entry that ends the list holds 0, and every later
      // entry keeps what the caller put there.
      e.UseIt = ini.GetInt(section, key, 0);
      if (e.UseIt == 0) break;
      std::snprintf(key, sizeof key, "EibUnitName_%d", j);
      char name[kEibUnitNameSize];
      ini.CopyString(name, sizeof name, section, key, "");
      // The unit is filled by looking up the name in the table.
      units.Get_Eib_Unit(name, e.Unit);
      std::snprintf(key, sizeof key, "Timer_%d", j);
      e.Timer = ini.GetDouble(section, key, 0.0);
      std::snprintf(key, sizeof key, "Value_%d", j);
      e.Value = ini.GetDouble(section, key, 0.0);
    }
  }
  // The defaults added while reading stay in memory: the object is not
  // marked changed, so it is dropped without a save.
  return count;
}

int Write_Scenes(const char* path, int first, const Scene* records, int count) {
  if (path == nullptr || records == nullptr || count <= 0 || first < 0) return 0;
  CMyIniFileMem ini;
  // Two cases are told apart here. A file that exists but fails to load stops the write. A file
  // that does not exist starts from an empty copy and is created by the save.
  if (ini.Load("", path) == 0 && file_exists(path) != 0) {
    // Writing the one scene into an empty copy would lose all the others.
    log_printf("Write_Scenes - cannot read %s, not written\n", path);
    return 0;
  }
  char section[32];
  char key[32];
  for (int r = 0; r < count; ++r) {
    const Scene& s = records[r];
    std::snprintf(section, sizeof section, "Scene_%d", first + r);
    char name[kSceneNameLength + 1];
    // Exactly 64 bytes are copied and then terminated, so the key never holds more than 64
    // characters, whether or not s.Name has a NUL within them.
    std::memcpy(name, s.Name, kSceneNameLength);
    name[kSceneNameLength] = '\0';
    ini.SetString(section, "Name", name);
    ini.SetDouble(section, "Delay", s.Delay);
    for (int j = 0; j < kSceneEntries; ++j) {
      const SceneEntry& e = s.Entry[j];
      std::snprintf(key, sizeof key, "UseIt_%d", j);
      // UseIt is written before the test, so the written list ends with a UseIt of 0, just as
      // Read_Scenes expects. Keys of later entries left by older writes stay in the file, but the
      // reader never reaches them.
      ini.SetInt(section, key, e.UseIt);
      if (e.UseIt == 0) break;
      std::snprintf(key, sizeof key, "EibUnitName_%d", j);
      ini.SetString(section, key, e.Unit.Name);
      std::snprintf(key, sizeof key, "Timer_%d", j);
      ini.SetDouble(section, key, e.Timer);
      std::snprintf(key, sizeof key, "Value_%d", j);
      ini.SetDouble(section, key, e.Value);
    }
  }
  // Saved here rather than on destruction, so a failure is reported.
  return ini.Save();
}

// ---------------------------------------------------------- time switches

void Read_Timer(CMyIniFileMem& ini, const EibUnitTable& units, int n, TimerProgram& p) {
  char section[32];
  char key[40];
  std::snprintf(section, sizeof section, "Timer_%d", n);
  p.UseIt = ini.GetInt(section, "UseIt", 0);
  p.UseYearTimer = ini.GetInt(section, "UseYearTimer", 0);
  // Missing keys give the defaults: a disabled program with the caption "Reserve".
  ini.CopyString(p.Caption, sizeof p.Caption, section, "Caption", "Reserve");

  for (int m = 0; m < kTimerMonths; ++m) {
    std::snprintf(key, sizeof key, "Days_On_%d", m);
    const char* days = ini.GetString(section, key, "");
    // A text shorter than a full month enables the whole month.
    const bool full = std::strlen(days) >= static_cast<std::size_t>(kTimerMonthDays);
    // A full text maps '1' to 1 and every other character to 0. Only the first 31 characters
    // count, so longer texts lose their tail.
    for (int d = 0; d < kTimerMonthDays; ++d) p.Days[m][d] = full ? (days[d] == '1' ? 1 : 0) : 1;
  }

  for (int c = 0; c < kTimerChannels; ++c) {
    std::snprintf(key, sizeof key, "Time_On_%d", c);
    // Short time texts keep the program's current time, because the program is not cleared before
    // reading.
    read_time(ini, section, key, p.Time_On[c]);
    std::snprintf(key, sizeof key, "Time_Off_%d", c);
    read_time(ini, section, key, p.Time_Off[c]);
    std::snprintf(key, sizeof key, "Eib_Unit_%d", c);
    read_unit(ini, units, section, key, p.Eib_Unit[c]);
    std::snprintf(key, sizeof key, "Eib_Unit_Sperre_%d", c);
    read_unit(ini, units, section, key, p.Eib_Unit_Sperre[c]);
    std::snprintf(key, sizeof key, "Caption_On_Off_%d", c);
    ini.CopyString(p.Caption_On_Off[c], sizeof p.Caption_On_Off[c], section, key, "Zeit");
    std::snprintf(key, sizeof key, "Eib_Value_%d", c);
    p.Eib_Value[c] = ini.GetDouble(section, key, 0.0);
    std::snprintf(key, sizeof key, "Eib_Value_Off_%d", c);
    p.Eib_Value_Off[c] = ini.GetDouble(section, key, 0.0);
    std::snprintf(key, sizeof key, "Use_Off_Value_%d", c);
    p.Use_Off_Value[c] = ini.GetInt(section, key, 0);
    std::snprintf(key, sizeof key, "Sperre_Inv_%d", c);
    p.Sperre_Inv[c] = ini.GetInt(section, key, 0);
    std::snprintf(key, sizeof key, "On_Off_Enable_%d", c);
    p.On_Off_Enable[c] = ini.GetInt(section, key, 0);
    std::snprintf(key, sizeof key, "Send_Zykl_%d", c);
    // The value is clamped to the int32 range, as in to_int32.
    p.Send_Zykl[c] = to_int32(ini.GetLong(section, key, 0));
    std::snprintf(key, sizeof key, "Send_Zykl_Off_%d", c);
    p.Send_Zykl_Off[c] = to_int32(ini.GetLong(section, key, 0));
    std::snprintf(key, sizeof key, "WeekDays_%d", c);
    // The default 255 sets bits 0..6, meaning every weekday, and also bit 7. The mask keeps the
    // low byte, so 256 reads as 0 and 257 as 1.
    p.WeekDays[c] = static_cast<uint8_t>(ini.GetInt(section, key, 255) & 0xFF);
  }
}

void Write_Timer(CMyIniFileMem& ini, int n, const TimerProgram& p) {
  char section[32];
  char key[40];
  std::snprintf(section, sizeof section, "Timer_%d", n);
  ini.SetInt(section, "UseIt", p.UseIt);
  ini.SetInt(section, "UseYearTimer", p.UseYearTimer);
  char caption[kTimerCaptionSize];
  // The whole field is copied and byte 254 is forced to NUL, so at most 254 characters are written
  // even when the record has no terminator.
  std::memcpy(caption, p.Caption, sizeof caption);
  caption[kTimerCaptionSize - 1] = '\0';
  ini.SetString(section, "Caption", caption);

  for (int m = 0; m < kTimerMonths; ++m) {
    char days[kTimerMonthDays + 1];
    // Any nonzero day is written as '1', so a stored 2 reads back as 1.
    for (int d = 0; d < kTimerMonthDays; ++d) days[d] = p.Days[m][d] != 0 ? '1' : '0';
    days[kTimerMonthDays] = '\0';
    std::snprintf(key, sizeof key, "Days_On_%d", m);
    ini.SetString(section, key, days);
  }

  for (int c = 0; c < kTimerChannels; ++c) {
    std::snprintf(key, sizeof key, "Time_On_%d", c);
    write_time(ini, section, key, p.Time_On[c]);
    std::snprintf(key, sizeof key, "Time_Off_%d", c);
    write_time(ini, section, key, p.Time_Off[c]);
    std::snprintf(key, sizeof key, "Eib_Unit_%d", c);
    // The stored unit names are written as they are; they are resolved again only when the file is
    // read.
    ini.SetString(section, key, p.Eib_Unit[c].Name);
    std::snprintf(key, sizeof key, "Eib_Unit_Sperre_%d", c);
    ini.SetString(section, key, p.Eib_Unit_Sperre[c].Name);
    std::memcpy(caption, p.Caption_On_Off[c], sizeof caption);
    caption[kTimerCaptionSize - 1] = '\0';
    std::snprintf(key, sizeof key, "Caption_On_Off_%d", c);
    ini.SetString(section, key, caption);
    std::snprintf(key, sizeof key, "Eib_Value_%d", c);
    ini.SetDouble(section, key, p.Eib_Value[c]);
    std::snprintf(key, sizeof key, "Eib_Value_Off_%d", c);
    ini.SetDouble(section, key, p.Eib_Value_Off[c]);
    std::snprintf(key, sizeof key, "Use_Off_Value_%d", c);
    ini.SetInt(section, key, p.Use_Off_Value[c]);
    std::snprintf(key, sizeof key, "Sperre_Inv_%d", c);
    ini.SetInt(section, key, p.Sperre_Inv[c]);
    std::snprintf(key, sizeof key, "On_Off_Enable_%d", c);
    ini.SetInt(section, key, p.On_Off_Enable[c]);
    std::snprintf(key, sizeof key, "Send_Zykl_%d", c);
    ini.SetLong(section, key, p.Send_Zykl[c]);
    std::snprintf(key, sizeof key, "Send_Zykl_Off_%d", c);
    ini.SetLong(section, key, p.Send_Zykl_Off[c]);
    std::snprintf(key, sizeof key, "WeekDays_%d", c);
    ini.SetInt(section, key, p.WeekDays[c]);
  }
}

// ------------------------------------------------------ the settings object

void CSettings::Read_Timers_File() {
  // The lock guards both the in-memory timer file and the unreadable flag, which every timer
  // method below reads or changes.
  std::lock_guard<std::mutex> lock(m_timers_lock);
  const auto main_config = m_main_config.Get();
  const int ok = m_ini_timers.Load(main_config->m_base_dir, main_config->m_path_config, kTimersFileName);
  // A missing file does not count as unreadable: its empty copy may be filled and saved. Only a
  // file that exists but failed to load blocks writing and saving.
  m_timers_unreadable = ok == 0 && file_exists(m_ini_timers.GetPath()) != 0;
  if (m_timers_unreadable) log_printf("CSettings::Read_Timers_File - cannot read %s\n", m_ini_timers.GetPath());
}

void CSettings::Read_Timer(int n, TimerProgram& prog) {
  // This works on the copy loaded by Read_Timers_File, not on the disk file.
  std::lock_guard<std::mutex> lock(m_timers_lock);
  ::Read_Timer(m_ini_timers, m_eib_units, n, prog);
}

void CSettings::Write_Timer(int n, const TimerProgram& prog) {
  // When the file was unreadable, the change is dropped silently here; only Save_Timers_File logs
  // it.
  std::lock_guard<std::mutex> lock(m_timers_lock);
  // A changed copy is also saved when it is destroyed; an unreadable file
  // must not be replaced by it.
  if (m_timers_unreadable) return;
  ::Write_Timer(m_ini_timers, n, prog);
}

int CSettings::Save_Timers_File() {
  std::lock_guard<std::mutex> lock(m_timers_lock);
  // The refusal returns 0, the same value a failed save gives.
  if (m_timers_unreadable) {
    log_printf("CSettings::Save_Timers_File - %s was not read, not overwritten\n", m_ini_timers.GetPath());
    return 0;
  }
  return m_ini_timers.Save();
}

int CSettings::Read_Scenes(int first, Scene* records, int count) const {
  // The temporary path string lives until the end of this full expression, so the pointer stays
  // valid for the whole call, and the scene file is opened anew each time.
  return ::Read_Scenes(Config_Path(kSceneFileName).c_str(), m_eib_units, first, records, count);
}

int CSettings::Write_Scenes(int first, const Scene* records, int count) const {
  // The file is re-read for each write, so sections this call does not touch keep what is on disk.
  return ::Write_Scenes(Config_Path(kSceneFileName).c_str(), first, records, count);
}
