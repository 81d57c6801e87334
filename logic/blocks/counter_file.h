// The counter file, "quorvan_logic_gui_counter.ini" in the configuration
// directory: the counter, the meters and the remaining-time block keep their
// values there across restarts of the logic. A block's entries are named
// after the block (a block without a name is first named "page_<Page>_id_<Id>",
// and keeps that name); blocks with equal names share them.
//
// Every write reads the whole file, sets the block's keys and saves the whole
// file through a temporary file and a rename, so a power cut or a kill leaves
// the old or the new file and other blocks' entries are never lost. A file
// that exists but cannot be read is never written over.
//
// A save that fails (a full disk) loses nothing either: the content waits
// with the block list, every later read of the file takes it instead of the
// older file on disk (also the blocks of a rebuilt list), and every later
// save writes it, until one succeeds. The same holds for the other state
// files of the blocks (BlockStateFile).
#pragma once

#include <string>

#include "foundation/inifile.h"
#include "logic/engine/logic_block_list.h"
#include "settings/module_file_names.h"

class CLogic_GUI_Control;
struct LogicBlockData;

inline constexpr const char* kLogicCounterFileName = kLogicGuiCounterFileName;

// The path of the counter file for a block of a loaded list; empty when the
// block belongs to no list.
std::string counter_file_path(const CLogic_GUI_Control& block);

// Gives a block without a name its counter-file name "page_<Page>_id_<Id>".
void counter_file_name_block(LogicBlockData& rec);

// A value as a read of the file gives it back after a write: its "%f" text
// (six decimals) read again. Blocks that read their values back after a
// reset continue with these.
double counter_file_round(double value);

// Whether this 1 s pass is the minute's save pass (CLogicBlockList::SavePass),
// in which blocks that count write what changed since their last write.
bool counter_file_save_pass(const CLogic_GUI_Control& block);

// One read or write of a state file of the blocks, an INI file of the
// configuration directory. Reads of missing keys give the default; sets are
// kept in memory until Save. A block outside a list (empty path) reads and
// writes nothing.
class BlockStateFile {
 public:
  // `what` names the file in log lines ("counter file").
  BlockStateFile(const CLogic_GUI_Control& block, std::string path, const char* what);
  BlockStateFile(const BlockStateFile&) = delete;
  BlockStateFile& operator=(const BlockStateFile&) = delete;

  // The content, to read and set; set through here, then Save.
  CMyIniFileMem& Ini() { return *m_ini; }
  // false when the file exists but could not be read (logged): Save then
  // writes nothing, as the few keys of one block would replace every other
  // block's.
  bool Writable() const { return m_writable; }
  // 1 when the content is on disk (in a pass over the blocks: will be, at
  // its end); 0 when the file was not readable or the save failed. A
  // failed save is logged once until a save of that file succeeds again,
  // which is logged too.
  int Save();

 private:
  // The file, or the text kept after a failed save, into `into`; false when
  // the file is there but could not be read.
  bool Read(CMyIniFileMem& into);

  CLogicBlockList* m_list = nullptr;
  std::string m_path;
  const char* m_what;
  CMyIniFileMem m_own;  // read without a path: it never saves itself
  CMyIniFileMem* m_ini = &m_own;
  CLogicBlockList::BatchedFile* m_batched = nullptr;
  bool m_writable = false;
};

// One read or write of the counter file.
class CounterFile {
 public:
  explicit CounterFile(const CLogic_GUI_Control& block);

  double Get(const char* section, const char* key, double def);
  int GetInt(const char* section, const char* key, int def);
  void Set(const char* section, const char* key, double value);
  void SetInt(const char* section, const char* key, int value);
  int Save() { return m_file.Save(); }

 private:
  BlockStateFile m_file;
};

// One value of a block under [Actual], keyed by the block's name (the
// average, the heat meter's energy, the remaining time). It goes back to the
// file only when it was read from there: a block locked by a constant never
// reads its value and must then not write its 0 over the stored one.
class StoredValue {
 public:
  // Takes the block's counter file; nothing is read yet.
  void Bind(const CLogic_GUI_Control& block);
  // The stored value, 0 when missing; from now on Write writes.
  double Read(const char* name);
  void Write(const char* name, double value) const;

 private:
  const CLogic_GUI_Control* m_block = nullptr;
  bool m_loaded = false;
};
