// The counter file of the logic blocks.
#include "logic/blocks/counter_file.h"

#include <cstdio>

#include "foundation/log.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "settings/logic_record.h"

std::string counter_file_path(const CLogic_GUI_Control& block) {
  if (block.List() == nullptr) return std::string();
  return block.List()->ConfigDir() + kLogicCounterFileName;
}

void counter_file_name_block(LogicBlockRecord& rec) {
  if (rec.Name[0] != '\0') return;
  std::snprintf(rec.Name, sizeof rec.Name, "page_%d_id_%d", rec.Page, rec.Id);
}

double counter_file_round(double value) { return CMyIniFileMem::ToDouble(CMyIniFileMem::FormatDouble(value).c_str()); }

CounterFile::CounterFile(const std::string& path) {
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

double CounterFile::Get(const char* section, const char* key, double def) { return m_ini.GetDouble(section, key, def); }

int CounterFile::GetInt(const char* section, const char* key, int def) { return m_ini.GetInt(section, key, def); }

void CounterFile::Set(const char* section, const char* key, double value) {
  if (m_writable) m_ini.SetDouble(section, key, value);
}

void CounterFile::SetInt(const char* section, const char* key, int value) {
  if (m_writable) m_ini.SetInt(section, key, value);
}

void StoredValue::Bind(const CLogic_GUI_Control& block) {
  m_file = counter_file_path(block);
  m_loaded = false;
}

double StoredValue::Read(const char* name) {
  if (m_file.empty()) return 0.0;
  CounterFile f(m_file);
  m_loaded = true;
  return f.Get("Actual", name, 0.0);
}

void StoredValue::Write(const char* name, double value) const {
  if (!m_loaded) return;
  CounterFile f(m_file);
  f.Set("Actual", name, value);
  f.Save();
}

int CounterFile::Save() {
  if (!m_writable) return 0;
  return m_ini.IsChanged() ? m_ini.Save() : 1;
}
