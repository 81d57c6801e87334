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
#pragma once

#include <string>

#include "foundation/inifile.h"

class CLogic_GUI_Control;
struct LogicBlockRecord;

inline constexpr char kLogicCounterFileName[] = "quorvan_logic_gui_counter.ini";

// The path of the counter file for a block of a loaded list; empty when the
// block belongs to no list.
std::string counter_file_path(const CLogic_GUI_Control& block);

// Gives a block without a name its counter-file name "page_<Page>_id_<Id>".
void counter_file_name_block(LogicBlockRecord& rec);

// A value as a read of the file gives it back after a write: its "%f" text
// (six decimals) read again. Blocks that read their values back after a
// reset continue with these.
double counter_file_round(double value);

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
  std::string m_file;
  bool m_loaded = false;
};

// One read or write of the counter file. Reads of missing keys give the
// default; sets are kept in memory until Save.
class CounterFile {
 public:
  explicit CounterFile(const std::string& path);
  CounterFile(const CounterFile&) = delete;
  CounterFile& operator=(const CounterFile&) = delete;

  double Get(const char* section, const char* key, double def);
  int GetInt(const char* section, const char* key, int def);
  void Set(const char* section, const char* key, double value);
  void SetInt(const char* section, const char* key, int value);
  // 1 when saved; 0 when the file could not be read (nothing is written,
  // logged) or the save failed (logged by the INI class).
  int Save();

 private:
  CMyIniFileMem m_ini;
  bool m_writable = false;
};
