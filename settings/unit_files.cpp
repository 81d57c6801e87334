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

void CSettings::Read_Eib_Units() {
  log_printf("CSettings::Read_Eib_Units\n");
  const auto main_config = m_main_config.Get();
  CMyIniFileMem debit(main_config->m_base_dir, main_config->m_path_config, kDebitValuesFileName);
  CMyIniFileMem units(main_config->m_base_dir, main_config->m_path_config, kEibUnitsFileName);

  std::vector<EibUnit> table;
  if (units.SectionCount() > 0) {
    log_printf("CSettings::Read_Eib_Units, size: %d\n", static_cast<int>(units.SectionCount()));
    table.reserve(units.SectionCount());
    for (std::size_t i = 0; i < units.SectionCount(); ++i) {
      CMyIniFileMem::Section& section = *units.GetSection(i);
      EibUnit unit{};
      if (section.Name().size() >= kEibUnitNameSize) {
        log_printf("CSettings::Read_Eib_Units - unit name longer than %d characters, cut: %s\n",
                   static_cast<int>(kEibUnitNameSize - 1), section.Name().c_str());
      }
      Read_Eib_Unit(section, section.Name().c_str(), unit, units.GetPath());
      if (unit.Eis_Typ == EIS_TEXT) {
        const char* text = debit.GetString(kDebitSection, unit.Name, "");
        std::memset(unit.Value, 0, sizeof unit.Value);
        std::memcpy(unit.Value, text, strnlen(text, kEibUnitValueSize));
      } else {
        eis_encode(unit.Eis_Typ, unit.Value, debit.GetDouble(kDebitSection, unit.Name, 0.0));
      }
      unit.Valid = 1;
      table.push_back(unit);
    }
  }
  m_eib_units.Replace(std::move(table));
  log_printf("CSettings::Read_Eib_Units() OK\n");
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
