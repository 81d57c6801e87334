// The counter file and the other state files of the logic blocks.
#include "logic/blocks/counter_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "settings/logic_record.h"

namespace {

// The file on disk as a kept content remembers it.
void disk_state(const std::string& path, CLogicBlockList::UnsavedFile& out) {
  struct stat st;
  out.existed = ::stat(path.c_str(), &st) == 0;
  out.size = out.existed ? static_cast<int64_t>(st.st_size) : 0;
  out.mtime_ns = out.existed ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : 0;
}

bool same_disk_state(const CLogicBlockList::UnsavedFile& a, const CLogicBlockList::UnsavedFile& b) {
  return a.existed == b.existed && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

}  // namespace

std::string counter_file_path(const CLogic_GUI_Control& block) {
  if (block.List() == nullptr) return std::string();
  return block.List()->ConfigDir() + kLogicCounterFileName;
}

void counter_file_name_block(LogicBlockData& rec) {
  if (rec.Name[0] != '\0') return;
  std::snprintf(rec.Name, sizeof rec.Name, "page_%d_id_%d", rec.Page, rec.Id);
}

double counter_file_round(double value) { return CMyIniFileMem::ToDouble(CMyIniFileMem::FormatDouble(value).c_str()); }

BlockStateFile::BlockStateFile(const CLogic_GUI_Control& block, std::string path, const char* what)
    : m_list(block.List()), m_path(std::move(path)), m_what(what) {
  if (m_path.empty() || m_list == nullptr) {
    m_path.clear();
    return;
  }
  auto& unsaved = m_list->UnsavedFiles();
  auto kept = unsaved.find(m_path);
  if (kept != unsaved.end()) {
    CLogicBlockList::UnsavedFile now;
    disk_state(m_path, now);
    if (same_disk_state(now, kept->second)) {
      m_ini.LoadFromBuffer(kept->second.text.data(), kept->second.text.size());
      m_writable = true;
      return;
    }
    // Someone else wrote the file since (a configuration transfer): theirs counts.
    log_printf("LOGIC_GUI::%s replaced on disk, the values kept in memory are dropped: %s\n", m_what, m_path.c_str());
    unsaved.erase(kept);
  }
  // A missing file is an empty one; a file that is there but unreadable
  // keeps its content: writing the few keys of one block over it would
  // lose every other block's values.
  m_writable = m_ini.Read(m_path.c_str()) != 0 || !file_exists(m_path.c_str());
  if (!m_writable) {
    m_ini.Clear();
    log_printf("LOGIC_GUI::%s not readable, values not stored: %s\n", m_what, m_path.c_str());
  }
}

int BlockStateFile::Save() {
  if (!m_writable) return 0;
  auto& unsaved = m_list->UnsavedFiles();
  auto kept = unsaved.find(m_path);
  if (!m_ini.IsChanged() && kept == unsaved.end()) return 1;
  const std::string text = m_ini.Text();
  if (qv::atomic_write_file(m_path, text)) {
    if (kept != unsaved.end()) {
      unsaved.erase(kept);
      log_printf("LOGIC_GUI::%s saved again: %s\n", m_what, m_path.c_str());
    }
    return 1;
  }
  if (kept == unsaved.end()) {
    log_printf("LOGIC_GUI::%s not saved, its values are kept in memory until a save succeeds: %s\n", m_what,
               m_path.c_str());
    kept = unsaved.emplace(m_path, CLogicBlockList::UnsavedFile{}).first;
    disk_state(m_path, kept->second);
  }
  kept->second.text = text;
  return 0;
}

CounterFile::CounterFile(const CLogic_GUI_Control& block) : m_file(block, counter_file_path(block), "counter file") {}

double CounterFile::Get(const char* section, const char* key, double def) {
  return m_file.Ini().GetDouble(section, key, def);
}

int CounterFile::GetInt(const char* section, const char* key, int def) {
  return m_file.Ini().GetInt(section, key, def);
}

void CounterFile::Set(const char* section, const char* key, double value) {
  if (m_file.Writable()) m_file.Ini().SetDouble(section, key, value);
}

void CounterFile::SetInt(const char* section, const char* key, int value) {
  if (m_file.Writable()) m_file.Ini().SetInt(section, key, value);
}

void StoredValue::Bind(const CLogic_GUI_Control& block) {
  m_block = counter_file_path(block).empty() ? nullptr : &block;
  m_loaded = false;
}

double StoredValue::Read(const char* name) {
  if (m_block == nullptr) return 0.0;
  CounterFile f(*m_block);
  m_loaded = true;
  return f.Get("Actual", name, 0.0);
}

void StoredValue::Write(const char* name, double value) const {
  if (!m_loaded) return;
  CounterFile f(*m_block);
  f.Set("Actual", name, value);
  f.Save();
}
