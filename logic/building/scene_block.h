// The scene block, SZENE (79): a KNX scene store inside the logic. A scene
// number below 128 written to in0 recalls the output values stored under
// it (while in1 is set), 128 or more stores the present outputs under the
// number less 128. Only named outputs take part, keyed by their unit names.
//
// The scenes live in an INI file of the configuration directory named after
// the block, one section "Szene_<n>" per scene. The name is therefore one
// plain file name (the base refuses any other), and a unit name that could
// not stand as an INI key is left out with a log line. The file is opened
// for every store and recall and rewritten atomically.
#pragma once

#include <string>

#include "logic/engine/logic_control.h"

class CLogic_GUI_Control_SZENE : public CLogic_GUI_Control {
 public:
  CLogic_GUI_Control_SZENE();

  void LoadConfig(const LogicBlockRecord& rec) override;
  void OnStartValues() override;
  bool OnNetvar(TelegramRecord t) override;
  void DoVKE() override;

  void Store(int n);
  void Recall(int n);

 private:
  // The scene file's path, or false with a log line naming `op`.
  bool FilePath(const char* op, std::string& path) const;
  bool TakesPart(int i) const { return OutputUsed(i) && m_key_ok[i]; }

  bool m_key_ok[kLogicSlots] = {};
  double m_prev_in1 = 0.0;
  double m_prev_in2 = 0.0;
};
