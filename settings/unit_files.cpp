// The unit file "quorvan_eib_units.ini" and the saved unit values
// "quorvan_debit_values.ini": building the unit table at every
// re-initialisation and saving the values it holds, so they survive a restart.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/atomic_file.h"

#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
#include "foundation/fixed_text.h"
#include "foundation/log.h"
#include "settings/module_file_names.h"
#include "settings/settings.h"

namespace ini = qv::ini;

namespace {

constexpr char kDebitSection[] = "Value";

// The keys of one unit section, in the order the writer sets them.
constexpr ini::Key<EibUnit> kEibUnitKeys[] = {
    ini::Int<&EibUnit::Eis_Typ>(nullptr, "Eis_Typ", 0),
    // Any non-zero value means signed.
    ini::Int<&EibUnit::Signed>(nullptr, "Signed", 0).below(0, 1).above(1, 1),
    ini::Int<&EibUnit::SceneSelection>(nullptr, "SceneSelection", 1),
    ini::Int<&EibUnit::Read>(nullptr, "Read", 0),
    ini::Address<&EibUnit::Addr_Write>(nullptr, "Addr_Write"),
    ini::Text<&EibUnit::Comment>(nullptr, "Comment", ""),
    ini::Address<&EibUnit::Addr_Listen>(nullptr, "Addr_Listen_%d"),
};
constexpr ini::Record<EibUnit> kEibUnit{kEibUnitKeys};

// The text of a type-15 value: up to the first zero byte, at most 14 characters.
std::string unit_text(const EibUnit& u) {
  const char* p = reinterpret_cast<const char*>(u.Value);
  return qv::field_text(p, kEibUnitValueSize);
}

}  // namespace

int CSettings::Read_Eib_Unit(CMyIniFileMem::Section& section, const char* name, EibUnit& unit, const char* path) {
  if (name == nullptr || name[0] == '\0') {
    EibUnit_Clear(unit);
    return 0;
  }
  EibUnit_Set_Name(unit, name);
  if (name[0] == '#') {
    std::memset(unit.Addr_Write, 0, sizeof unit.Addr_Write);
    std::memset(unit.Addr_Listen, 0, sizeof unit.Addr_Listen);
    unit.Eis_Typ = 0;
    return 1;
  }
  ini::KeySource src(section, path, ini::KeySource::ReadOnly{});
  ini::Read(src, unit, kEibUnit, ini::ReadContext{});
  return 1;
}

void CSettings::Write_Eib_Unit(const EibUnit& unit, CMyIniFileMem& ini) {
  if (unit.Name[0] == '\0') return;
  const std::string section = qv::field_text(unit.Name, kEibUnitNameSize);
  ini::Write_Section(ini, unit, kEibUnit, section.c_str());
}

namespace {

// A unit's saved value: a text unit takes the text (up to its first zero
// byte, at most 14 characters), any other unit the number by its type.
// nullptr: no value saved, which is 0 (a text unit: empty).
void set_saved_value(EibUnit& unit, const std::string* saved) {
  if (unit.Eis_Typ == EIS_TEXT) {
    std::memset(unit.Value, 0, sizeof unit.Value);
    if (saved != nullptr) std::memcpy(unit.Value, saved->c_str(), strnlen(saved->c_str(), kEibUnitValueSize));
    return;
  }
  eis_encode(unit.Eis_Typ, unit.Value, saved != nullptr ? CMyIniFileMem::ToDouble(saved->c_str()) : 0.0);
}

// The saved values onto the rows just read: the first [Value] section of
// the values file, read pair by pair, gives every unit of a key's name that
// key's value; the first pair of a name counts. path names the file in the
// lines about values that do not read.
void apply_saved_values(EibUnitTable::Rebuilding& rows, CIniReader& debit, const std::string& path) {
  std::vector<bool> given(rows.size(), false);
  CIniReader::Entry e;
  bool in_values = false;
  bool seen_values = false;
  std::string value;
  // To the end of the file, so its ignored lines are all said.
  while (debit.Next(e)) {
    if (e.header) {
      in_values = !seen_values && e.key == kDebitSection;
      seen_values = seen_values || in_values;
      continue;
    }
    if (!in_values) continue;
    value.assign(e.value);
    bool first = true;
    bool skip = false;
    bool reported = false;
    rows.Update_By_Name(e.key, [&](std::size_t pos, EibUnit& unit) {
      if (first) skip = given[pos];  // an earlier pair of this name was taken
      first = false;
      if (skip) return;
      given[pos] = true;
      set_saved_value(unit, &value);
      if (unit.Eis_Typ != EIS_TEXT && !reported && !CMyIniFileMem::DoubleTextOk(value.c_str())) {
        reported = true;
        CMyIniFileMem::Report_Line(path.c_str(), e.line, unit.Name, "a number",
                                   CMyIniFileMem::FormatDouble(CMyIniFileMem::ToDouble(value.c_str())));
      }
    });
  }
  // A values file that could not be read to its end gives no values, as one
  // that could not be read at all.
  if (debit.Failed()) {
    rows.Update_All([&](std::size_t pos, EibUnit& unit) {
      if (given[pos]) set_saved_value(unit, nullptr);
    });
  }
}

}  // namespace

void CSettings::Read_Eib_Units() {
  log_printf("CSettings::Read_Eib_Units\n");
  const std::string units_path = Config_Path(kEibUnitsFileName);
  const std::string debit_path = Config_Path(kDebitValuesFileName);
  // The values a failed save before this reading could not write are newer
  // than the file on disk: they are taken instead of it.
  std::string unsaved;
  bool take_unsaved = false;
  {
    std::lock_guard<std::mutex> lock(m_debit_lock);
    m_debit_dir = Config_Path(nullptr);
    m_debit_state = Debit_File_State(debit_path);
    m_debit_kept_said.reset();
    m_debit_reload_saved = false;
    // Until the table below is read, a save would write a table half
    // built, or one that a failed reading left empty before it is marked.
    m_units_reading = true;
    take_unsaved = !m_debit_unsaved_path.empty() && m_debit_unsaved_path == debit_path;
    if (take_unsaved) unsaved.swap(m_debit_unsaved);
    m_debit_unsaved_path.clear();
    m_debit_unsaved.clear();
  }
  std::size_t count = 0;
  bool unreadable = false;
  std::string reason;
  // A reading that ends in an exception has left an empty table: it counts
  // as a failed one.
  struct ReadingEnd {
    CSettings& s;
    ~ReadingEnd() {
      std::lock_guard<std::mutex> lock(s.m_debit_lock);
      if (!s.m_units_reading) return;
      s.m_units_reading = false;
      s.m_units_unread = "the reading ended early";
    }
  } reading_end{*this};
  // Row by row into the table's own room: a large unit file is never held
  // parsed, nor the table twice.
  m_eib_units.Rebuild([&](EibUnitTable::Rebuilding& rows) {
    CIniReader units(units_path);
    while (const auto section = units.NextSection()) {
      EibUnit unit{};
      if (section->Name().size() >= kEibUnitNameSize) {
        log_printf("CSettings::Read_Eib_Units - unit name longer than %d characters, cut: %s\n",
                   static_cast<int>(kEibUnitNameSize - 1), section->Name().c_str());
      }
      Read_Eib_Unit(*section, section->Name().c_str(), unit, units_path.c_str());
      set_saved_value(unit, nullptr);
      unit.Valid = 1;
      rows.Add(unit);
    }
    // A file that could not be read to its end gives no units, as one that
    // could not be read at all. A missing one is no unit file either, only
    // one not there yet or for the moment (an upload caught halfway, a file
    // moved aside while it is edited): its empty table is not the one the
    // values were saved for.
    unreadable = units.Unreadable() || !units.Opened();
    reason = units.Unreadable() || units.Opened() ? units.Reason() : std::strerror(ENOENT);
    if (units.Failed()) rows.Drop_All();
    rows.Index();
    count = rows.size();
    if (take_unsaved) {
      CIniReader debit(CIniReader::InMemory{}, unsaved.data(), unsaved.size());
      apply_saved_values(rows, debit, debit_path);
    } else {
      CIniReader debit(debit_path);
      apply_saved_values(rows, debit, debit_path);
    }
  });
  {
    std::lock_guard<std::mutex> lock(m_debit_lock);
    m_units_reading = false;
    m_units_unread_said = false;
    if (unreadable) {
      // The values file holds the values of the last good reading (or of
      // the save before this one): nothing overwrites them with the empty
      // table, and what a failed save before this reading could not write
      // waits for the next good reading as well.
      m_units_unread = reason;
      if (take_unsaved) {
        m_debit_unsaved_path = debit_path;
        m_debit_unsaved.swap(unsaved);
        take_unsaved = false;
      }
    } else {
      m_units_unread.reset();
    }
  }
  if (count > 0) log_printf("CSettings::Read_Eib_Units, size: %d\n", static_cast<int>(count));
  if (take_unsaved) {
    log_printf(
        "CSettings::Read_Eib_Units - the values could not be saved to %s: the units keep the values they held, "
        "not those of the older file\n",
        debit_path.c_str());
  }
  if (unreadable) {
    log_printf(
        "CSettings::Read_Eib_Units - %s could not be read (%s): the server runs without units, and %s is not "
        "written until the unit file reads again\n",
        units_path.c_str(), reason.c_str(), debit_path.c_str());
  } else {
    log_printf("CSettings::Read_Eib_Units() OK\n");
  }
}

namespace {

// The type a unit file on disk gives each unit name (its first section of
// the name, as every lookup by name takes), by the name as the table holds
// it: a long one cut to its field. false when the file cannot be read
// whole, or is missing: then nothing is known about the next table.
struct UnitKind {
  uint8_t eis_typ;
  uint8_t is_signed;
};
bool read_unit_kinds(const std::string& path, std::unordered_map<std::string, UnitKind>& kinds) {
  CIniReader units(path, false);
  while (const auto section = units.NextSection()) {
    const std::string& name = section->Name();
    if (name.empty() || name[0] == '#') continue;
    EibUnit unit{};
    CSettings::Read_Eib_Unit(*section, name.c_str(), unit);
    kinds.emplace(unit.Name, UnitKind{unit.Eis_Typ, unit.Signed});  // a later section of the name adds nothing
  }
  return units.Opened() && !units.Failed();
}

// Up to this many names in the line about values that are not kept.
constexpr int kDroppedNamesShown = 10;

}  // namespace

CSettings::DebitFileState CSettings::Debit_File_State(const std::string& path) {
  DebitFileState out;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return out;
  out.existed = true;
  out.inode = static_cast<int64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return out;
}

int CSettings::Save_Debit_Values() { return Write_Debit_Values(DebitSave::Asked); }

int CSettings::Save_Debit_Values_For_Reload() { return Write_Debit_Values(DebitSave::Reload); }

int CSettings::Save_Changed_Debit_Values() { return Write_Debit_Values(DebitSave::Changed); }

// The unit file could not be read: the table is empty, and the values
// file keeps the values of the last good reading for the next one. The
// first refused save after that reading says so, and so does every stop
// and re-initialisation. 1: nothing is lost, the file holds the values; 0
// when the values a failed save could not write wait in memory only.
int CSettings::Refuse_Debit_Values(DebitSave why) {
  const std::string path = m_debit_dir + kDebitValuesFileName;
  if (!m_units_unread_said || why == DebitSave::Reload) {
    m_units_unread_said = true;
    log_printf(
        "saving debid values - %s could not be read (%s): %s is not written, it keeps the values for the "
        "next reading\n",
        (m_debit_dir + kEibUnitsFileName).c_str(), m_units_unread->c_str(), path.c_str());
  }
  return m_debit_unsaved_path.empty() ? 1 : 0;
}

int CSettings::Write_Debit_Values(DebitSave why) {
  std::lock_guard<std::mutex> lock(m_debit_lock);
  const bool reload = why == DebitSave::Reload;
  const bool read = !m_debit_dir.empty();
  // Before the first reading the table holds nothing to keep.
  if (!read && why != DebitSave::Asked) return 1;
  // A reading under way: the save before it has written what it takes.
  if (m_units_reading) return 1;
  if (m_units_unread) return Refuse_Debit_Values(why);
  if (reload) {
    m_debit_reload_saved = true;
    m_debit_unsaved_path.clear();
    m_debit_unsaved.clear();
  } else if (m_debit_reload_saved) {
    // The file holds what the reading under way takes: the table it would
    // be written from is about to go.
    return 1;
  }
  // Taken before the values are read below: a change after it is the next
  // save's.
  const bool changed = m_eib_units.Take_Values_Changed();
  if (why == DebitSave::Changed && !changed && !m_debit_failing) return 1;
  if (why != DebitSave::Changed) log_printf("saving debid values...\n");
  const std::string dir = read ? m_debit_dir : Config_Path(nullptr);
  const std::string path = dir + kDebitValuesFileName;

  const DebitFileState on_disk = Debit_File_State(path);
  if (read && !(on_disk == m_debit_state)) {
    if (reload || !(m_debit_kept_said && *m_debit_kept_said == on_disk)) {
      m_debit_kept_said = on_disk;
      if (on_disk.existed) {
        log_printf_at(qv::LogPriority::kNotice,
                      "saving debid values - %s was replaced since it was last read or saved: it is kept and gives the "
                      "initial values\n",
                      path.c_str());
      } else {
        log_printf(
            "saving debid values - %s was deleted since it was last read or saved: it is not written again, and "
            "the next reading starts every unit from 0\n",
            path.c_str());
      }
    }
    return 1;
  }

  std::unordered_map<std::string, UnitKind> next;
  const bool filter = reload && read_unit_kinds(dir + kEibUnitsFileName, next);

  CMyIniFileMem debit;  // no path: written below, once
  std::string dropped;
  int dropped_count = 0;
  m_eib_units.For_Each([&](const EibUnit& u) {
    if (!EibUnit_Has_Address(u) || u.Name[0] == '\0' || u.Name[0] == '#' || u.Eis_Typ == 0) return;
    if (filter) {
      const auto kind = next.find(u.Name);
      if (kind == next.end() || kind->second.eis_typ != u.Eis_Typ || kind->second.is_signed != u.Signed) {
        if (dropped_count++ < kDroppedNamesShown) dropped += std::string(dropped.empty() ? "" : ", ") + u.Name;
        return;
      }
    }
    if (u.Eis_Typ == EIS_TEXT) {
      debit.SetString(kDebitSection, u.Name, unit_text(u).c_str());
    } else {
      debit.SetDouble(kDebitSection, u.Name, EibUnit_Get_Value(u));
    }
  });
  if (dropped_count > 0) {
    if (dropped_count > kDroppedNamesShown) dropped += ", ...";
    log_printf("saving debid values - %d units removed or of another type in %s, their values not kept: %s\n",
               dropped_count, kEibUnitsFileName, dropped.c_str());
  }
  std::string text = debit.Text();
  errno = 0;
  const bool ok = qv::atomic_write_file(path, text);
  if (ok) {
    m_debit_state = Debit_File_State(path);
    if (m_debit_failing) log_printf("saving debid values - %s saved again\n", path.c_str());
    m_debit_failing = false;
  } else {
    const int err = errno != 0 ? errno : EIO;
    // The minute's save says a failure once, until a save succeeds again.
    if (why != DebitSave::Changed || !m_debit_failing) {
      log_printf("CMyIniFileMem::error save file: %s: %s\n", path.c_str(), std::strerror(err));
    }
    m_debit_failing = true;
    if (reload) {
      m_debit_unsaved_path = path;
      m_debit_unsaved = std::move(text);
    }
  }
  // The atomic write has synced the file itself; the minute's save asks for
  // no sync of everything else.
  if (why != DebitSave::Changed) Fs_Sync_Countdown = 10;
  return ok ? 1 : 0;
}
int Save_Debit_Values() { return g_settings.Save_Debit_Values(); }
