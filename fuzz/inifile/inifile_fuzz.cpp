// Any bytes as an INI file: the loader, lookups of everything it found, the
// unit reader over every section, and the save format read back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/inifile.h"
#include "settings/settings.h"

namespace {

std::string save_text(const CMyIniFileMem& ini) {
  std::string out;
  for (std::size_t i = 0; i < ini.SectionCount(); ++i) {
    const CMyIniFileMem::Section& s = *ini.GetSection(i);
    out += "[" + s.Name() + "]\n";
    for (std::size_t k = 0; k < s.KeyCount(); ++k) out += s.Key(k) + "=" + s.Value(k) + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);

  // What was loaded is saved and loaded again without a change.
  CMyIniFileMem ini;
  ini.LoadFromBuffer(text, size);
  const std::string saved = save_text(ini);
  CMyIniFileMem again;
  again.LoadFromBuffer(saved.data(), saved.size());
  if (save_text(again) != saved) std::abort();

  // Lookups and the unit reader on everything found.
  CMyIniFileMem probe;
  probe.LoadFromBuffer(text, size);
  for (std::size_t i = 0; i < probe.SectionCount(); ++i) {
    CMyIniFileMem::Section& s = *probe.GetSection(i);
    const std::size_t keys = s.KeyCount();
    for (std::size_t k = 0; k < keys; ++k) {
      probe.GetDouble(s.Name().c_str(), s.Key(k).c_str(), 0.0);
      probe.GetULong(s.Name().c_str(), s.Key(k).c_str(), 0);
      probe.GetInt(s.Name().c_str(), s.Key(k).c_str(), 0);
    }
    EibUnit unit{};
    CSettings::Read_Eib_Unit(s, s.Name().c_str(), unit);
    EibUnit_Get_Value(unit);
  }
  return 0;
}
