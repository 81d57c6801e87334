// Blocks that log values into text files with separated columns (CSV) in the
// configuration directory, one line per rising edge of in0:
//   CSV_LOG_EINFACH (46):   one value with optional name, date, time, source
//                           and destination columns
//   CSV_LOG_MEHRFACH (65):  up to fifteen values per line
//   CSV_LOG_KOMBI (85):     the values of several MEHRFACH blocks in one
//                           common line and file
//   CSV_LOG_ROTATE (106):   renames a log file into numbered copies
// The block's name is the file name (so it must be one safe path component,
// see LogicBlockName_IsSafe). Lines are appended and the file closed at
// once; the loggers keep their files small with a daily trim, which rewrites
// the file through a temporary file and a rename.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/drop_log.h"
#include "foundation/telegram.h"
#include "logic/engine/logic_control.h"

// Keeps a file below `max_lines` lines: when it has at least that many, the
// first line (the header) stays and lines 1 .. drop - 1, the oldest, go.
// Nothing happens for drop <= 100 or max_lines < 1. Whole lines are kept
// whatever their length; the file is replaced atomically. false when the
// file could not be read or written (logged).
bool csv_trim_file(const std::string& path, long max_lines, long drop);

// What the three loggers share: the file path, the hold after load, the
// daily trim and the appending of a line.
class CsvLoggerBase : public CLogic_GUI_Control {
 public:
  CsvLoggerBase() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnStartValues() override { m_last_in0 = Input(0); }

  // ";" for TypLogic 1, else a tab.
  char Separator() const { return m_rec.TypLogic == 1 ? ';' : '\t'; }

 protected:
  // The 1 s work after the base's resend: the hold counts down, and once a
  // day the file is trimmed to `max_lines`.
  void HoldAndTrim(double max_lines);
  // Appends `line` and a line feed, after `header` when the file is new or
  // empty (and `header` not empty). Nothing while the hold runs. A line is
  // whole or absent: an append that fails (a full disk) is cut back to the
  // file's size before it. A file that cannot be opened or written costs
  // "<tag>::error open <path>" or "<tag>::error write <path>" at once, then
  // at most one line a minute with a count; the first line written after
  // failures logs how many were not. true when the line was written.
  bool Append(const std::string& header, const std::string& line, const char* tag);
  // Date and time, each followed by the separator, or (one_column) both in
  // one column joined by a space; an empty part is left out.
  static std::string DateTime(const std::string& date, const std::string& time, bool one_column, char sep);
  bool RisingIn0();

  std::string m_path;
  double m_last_in0 = 0.0;
  int m_write_hold = 0;  // seconds before the first line may be written

 private:
  enum { kDropOpen, kDropWrite, kDropKinds };
  qv::DropLog m_drops{kDropKinds};
  uint64_t m_lines_lost = 0;  // lines not written since the last one that was
};

class CLogic_GUI_Control_CSV_LOG_EINFACH : public CsvLoggerBase {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnStartValues() override;
  void DoVKE() override;
  bool OnNetvar(TelegramRecord t) override;
  void OnTimer_1s() override;

  std::string Header() const;
  std::string Line(const std::tm& local);

 private:
  TelegramRecord m_last_telegram{};  // the last one to in1's write address
  double m_last_in2 = 0.0;
};

class CLogic_GUI_Control_CSV_LOG_MEHRFACH : public CsvLoggerBase {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

  // One column per used input in1 .. in15, by this block's decimals,
  // decimal comma and separator.
  std::string ValueColumns();
  // Fifteen columns: the unit name of in1 .. in15, empty for an unused one.
  std::string NameColumns() const;

  // A KOMBI block took this block over: it writes nothing of its own.
  void SetLinkedTo(CLogic_GUI_Control* kombi) { m_linked_to = kombi; }
  CLogic_GUI_Control* LinkedTo() const { return m_linked_to; }

 private:
  CLogic_GUI_Control* m_linked_to = nullptr;
};

class CLogic_GUI_Control_CSV_LOG_KOMBI : public CsvLoggerBase {
 public:
  void LoadConfig(const LogicBlockRecord& rec) override;
  // Takes over the MEHRFACH blocks whose Ids its inputs in1 .. in15 carry.
  void OnPostCreate() override;
  void DoVKE() override;
  void OnTimer_1s() override;

  const std::vector<CLogic_GUI_Control_CSV_LOG_MEHRFACH*>& Members() const { return m_members; }

 private:
  std::vector<CLogic_GUI_Control_CSV_LOG_MEHRFACH*> m_members;  // in list order
};

class CLogic_GUI_Control_CSV_LOG_ROTATE : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_CSV_LOG_ROTATE() {
    m_name_is_path = true;
    m_keeps_state = true;
  }
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnStartValues() override { m_last_in0 = Input(0); }
  void DoVKE() override;

  // More copies than this are not kept, whatever in1 asks for: every copy
  // costs a look at the directory on the engine's thread.
  static constexpr int kMaxCopies = 999;

 private:
  void Rotate();

  std::string m_dir;
  double m_last_in0 = 0.0;
};
