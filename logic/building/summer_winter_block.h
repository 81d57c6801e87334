// SO_WINT_UMSCH (45): summer or winter from the outdoor temperature. The
// block samples its temperature input about once a minute, keeps hourly
// means in a ring of 1 to 7 days, averages the ring and compares the average
// with a threshold. The ring survives restarts in the state file
// "quorvan_logic_so_wint.ini" of the configuration directory, one section
// per block named after the block:
//   A_Durchschnitt_Gesamt_Anzahl  next ring position (A3)
//   A_Array_Ok                    ring filled once (A4)
//   Value_<k>                     hourly mean k, k < days * 24
// Values are written with "%f". The file is rewritten atomically after every
// completed hour and when the block goes (every close of the logic: a
// restart of it, a re-initialisation, the server's stop); other blocks'
// sections stay as they are. A save that fails keeps the ring for the next
// (BlockStateFile, logic/blocks/counter_file.h).
#pragma once

#include <string>

#include "logic/engine/logic_control.h"

inline constexpr char kSummerWinterFile[] = "quorvan_logic_so_wint.ini";

class CLogic_GUI_Control_SO_WINT_UMSCH : public CLogic_GUI_Control {
 public:
  static constexpr int kRingSize = 7 * 24;

  CLogic_GUI_Control_SO_WINT_UMSCH();
  ~CLogic_GUI_Control_SO_WINT_UMSCH() override;
  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnCreate() override;
  void OnPostCreate() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;
  void OnTimer_1s() override;

  // The ring from and to the state file; without a configuration directory
  // (a list built block by block) there is no file and both do nothing.
  void Load();
  void Save();

  double HourValue(int k) const { return HourValues[k]; }

 private:
  // E1 limited to 1..7 days (written back); the number of ring entries in use.
  int LimitDays();
  // A3 as a ring index: a position outside the ring in use (from the file or
  // from the bus) or not a number restarts the ring at 0.
  int RingPosition(int used);
  // The block's section; an empty name becomes "page_<Page>_id_<Id>" first.
  std::string SectionName();
  std::string FilePath() const;
  void Sample();

  double HourValues[kRingSize] = {};
  double MinuteSum = 0.0;
  int MinuteCount = 0;
  bool m_loaded = false;  // Load ran, so the destructor's save writes what the block holds
};
