// The counter file and the other state files of the logic blocks.
#include "logic/blocks/counter_file.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "foundation/log.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_control.h"
#include "settings/logic_record.h"

std::string counter_file_path(const CLogic_GUI_Control& block) {
  // An empty path means no file. BlockStateFile then works without one, and StoredValue::Bind
  // keeps no block.
  if (block.List() == nullptr) return std::string();
  return block.List()->ConfigDir() + kLogicCounterFileName;
}

void counter_file_name_block(LogicBlockData& rec) {
  if (rec.Name[0] != '\0') return;
  // Only unnamed blocks get a key built from page and id. Example: page 2, id 15 gives
  // "page_2_id_15"; snprintf cuts it to the size of Name.
  std::snprintf(rec.Name, sizeof rec.Name, "page_%d_id_%d", rec.Page, rec.Id);
}

bool counter_file_save_pass(const CLogic_GUI_Control& block) {
  return block.List() != nullptr && block.List()->SavePass();
}

// Passing the value through the file's text form makes memory hold exactly what a later read of
// the file returns.
double counter_file_round(double value) { return CMyIniFileMem::ToDouble(CMyIniFileMem::FormatDouble(value).c_str()); }

BlockStateFile::BlockStateFile(const CLogic_GUI_Control& block, std::string path, const char* what)
    : m_list(block.List()), m_path(std::move(path)), m_what(what) {
  // Without a path or a list the object stays without a file.
  if (m_path.empty() || m_list == nullptr) {
    m_path.clear();
    return;
  }
  // In a pass over the blocks the file is read once and saved at its end.
  auto* batch = m_list->FileBatch();
  // All BlockStateFiles of one pass share one CMyIniFileMem per path. It is read only by the first
  // of them, and the later ones take over its content and writable flag.
  if (batch != nullptr) {
    auto it = batch->find(m_path);
    if (it == batch->end()) {
      it = batch->emplace(m_path, CLogicBlockList::BatchedFile{}).first;
      it->second.content = std::make_unique<CMyIniFileMem>();
      it->second.what = m_what;
      it->second.writable = Read(*it->second.content);
    }
    m_batched = &it->second;
    m_ini = it->second.content.get();
    m_writable = it->second.writable;
    return;
  }
  // Outside a pass each object reads its own copy.
  m_writable = Read(m_own);
}

bool BlockStateFile::Read(CMyIniFileMem& into) {
  auto& unsaved = m_list->UnsavedFiles();
  auto kept = unsaved.find(m_path);
  if (kept != unsaved.end()) {
    // Text kept in memory for this path is used only while the file on disk is the one it was kept
    // against.
    if (kept->second.SameOnDisk(CLogicBlockList::UnsavedFile::OnDisk(m_path))) {
      into.LoadFromBuffer(kept->second.text.data(), kept->second.text.size());
      return true;
    }
    // Someone else wrote the file since (a configuration transfer): theirs counts.
    log_printf("LOGIC_GUI::%s replaced on disk, the values kept in memory are dropped: %s\n", m_what, m_path.c_str());
    unsaved.erase(kept);
  }
  // A missing file is an empty one; a file that is there but unreadable
  // keeps its content: writing the few keys of one block over it would
  // lose every other block's values.
  const bool writable = into.Read(m_path.c_str()) != 0 || !file_exists(m_path.c_str());
  if (!writable) {
    // Clearing drops anything partly read, so the Get calls return their defaults.
    into.Clear();
    log_printf("LOGIC_GUI::%s not readable, values not stored: %s\n", m_what, m_path.c_str());
  }
  return writable;
}

int BlockStateFile::Save() {
  if (!m_writable) return 0;
  const bool kept = m_list->UnsavedFiles().count(m_path) != 0;
  // A path with text still held among the unsaved files is saved even when unchanged.
  if (!m_ini->IsChanged() && !kept) return 1;
  if (m_batched != nullptr) {
    // In a pass only the shared entry is marked, and the list writes it at the pass's end.
    m_batched->dirty = true;
    return 1;
  }
  return m_list->SaveStateFile(m_path, m_ini->Text(), m_what);
}

CounterFile::CounterFile(const CLogic_GUI_Control& block) : m_file(block, counter_file_path(block), "counter file") {}

double CounterFile::Get(const char* section, const char* key, double def) {
  return m_file.Ini().GetDouble(section, key, def);
}

int CounterFile::GetInt(const char* section, const char* key, int def) {
  return m_file.Ini().GetInt(section, key, def);
}

void CounterFile::Set(const char* section, const char* key, double value) {
  // An unwritable file takes no keys, so Get still returns defaults and Save writes nothing.
  if (m_file.Writable()) m_file.Ini().SetDouble(section, key, value);
}

void CounterFile::SetInt(const char* section, const char* key, int value) {
  if (m_file.Writable()) m_file.Ini().SetInt(section, key, value);
}

void StoredValue::Bind(const CLogic_GUI_Control& block) {
  // Without a counter file, Read returns 0 and Write does nothing.
  m_block = counter_file_path(block).empty() ? nullptr : &block;
  m_loaded = false;
}

double StoredValue::Read(const char* name) {
  if (m_block == nullptr) return 0.0;
  CounterFile f(*m_block);
  // Write depends on this flag: a value that was never read is not written over the stored one.
  m_loaded = true;
  return f.Get("Actual", name, 0.0);
}

void StoredValue::Write(const char* name, double value) const {
  if (!m_loaded) return;
  // Each write opens the file again and saves it at once.
  CounterFile f(*m_block);
  f.Set("Actual", name, value);
  f.Save();
}
