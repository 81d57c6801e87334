// The counter file of the logic blocks.
#include "logic/blocks/counter_file.h"

#include <cstdio>

#include "foundation/log.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "settings/logic_record.h"

std::string LogicCounterFile_Path(const CLogic_GUI_Control& block) {
  if (block.List() == nullptr) return std::string();
  return block.List()->ConfigDir() + kLogicCounterFileName;
}

void LogicCounterFile_NameBlock(LogicBlockRecord& rec) {
  if (rec.Name[0] != '\0') return;
  std::snprintf(rec.Name, sizeof rec.Name, "page_%d_id_%d", rec.Page, rec.Id);
}

double LogicCounterFile_Round(double value) {
  return CMyIniFileMem::ToDouble(CMyIniFileMem::FormatDouble(value).c_str());
}

CLogicCounterFile::CLogicCounterFile(const std::string& path) {
  if (path.empty()) return;
  // A missing file is an empty one; a file that is there but unreadable
  // keeps its content: writing the few keys of one block over it would
  // lose every other block's values.
  m_writable = m_ini.Load("", path.c_str()) != 0 || !file_exists(path.c_str());
  if (!m_writable) {
    m_ini.Clear();
    log_printf("LOGIC_GUI::counter file not readable, values not stored: %s\n", path.c_str());
  }
}

double CLogicCounterFile::Get(const char* section, const char* key, double def) {
  return m_ini.GetDouble(section, key, def);
}

int CLogicCounterFile::GetInt(const char* section, const char* key, int def) { return m_ini.GetInt(section, key, def); }

void CLogicCounterFile::Set(const char* section, const char* key, double value) {
  if (m_writable) m_ini.SetDouble(section, key, value);
}

void CLogicCounterFile::SetInt(const char* section, const char* key, int value) {
  if (m_writable) m_ini.SetInt(section, key, value);
}

int CLogicCounterFile::Save() {
  if (!m_writable) return 0;
  return m_ini.IsChanged() ? m_ini.Save() : 1;
}
