// The unit file "quorvan_eib_units.ini" and the saved unit values
// "quorvan_debit_values.ini": building the unit table at every
// re-initialisation and saving the values it holds, so they survive a restart.
#include <cstring>
#include <string>
#include <vector>

#include "foundation/countdowns.h"
#include "foundation/eis_codec.h"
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
  return std::string(p, strnlen(p, kEibUnitValueSize));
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
  const std::string section(unit.Name, strnlen(unit.Name, kEibUnitNameSize));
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
// key's value; the first pair of a name counts.
void apply_saved_values(EibUnitTable::Rebuilding& rows, const std::string& path) {
  std::vector<bool> given(rows.size(), false);
  CIniReader debit(path);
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
  std::size_t count = 0;
  bool unreadable = false;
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
    // could not be read at all.
    unreadable = units.Unreadable();
    if (units.Failed()) rows.Drop_All();
    rows.Index();
    count = rows.size();
    apply_saved_values(rows, debit_path);
  });
  if (count > 0) log_printf("CSettings::Read_Eib_Units, size: %d\n", static_cast<int>(count));
  if (unreadable) {
    log_printf("CSettings::Read_Eib_Units - %s could not be read: the server runs without units\n", units_path.c_str());
  } else {
    log_printf("CSettings::Read_Eib_Units() OK\n");
  }
}

int CSettings::Save_Debit_Values() {
  log_printf("saving debid values...\n");
  const auto main_config = m_main_config.Get();
  CMyIniFileMem debit(main_config->m_base_dir, main_config->m_path_config, kDebitValuesFileName);
  debit.Clear();
  m_eib_units.For_Each([&debit](const EibUnit& u) {
    if (!EibUnit_Has_Address(u) || u.Name[0] == '\0' || u.Name[0] == '#' || u.Eis_Typ == 0) return;
    if (u.Eis_Typ == EIS_TEXT) {
      debit.SetString(kDebitSection, u.Name, unit_text(u).c_str());
    } else {
      debit.SetDouble(kDebitSection, u.Name, EibUnit_Get_Value(u));
    }
  });
  const int ok = debit.Save();
  Fs_Sync_Countdown = 10;
  return ok;
}

int Save_Debit_Values() { return g_settings.Save_Debit_Values(); }
