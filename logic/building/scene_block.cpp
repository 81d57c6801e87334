// Scene store and recall through the block's scene file.
#include "logic/building/scene_block.h"

#include <cstdio>

#include "foundation/inifile.h"
#include "foundation/log.h"
#include "foundation/release.h"
#include "foundation/saturate.h"
#include "logic/engine/logic_block_list.h"
#include "settings/eib_unit.h"
#include "settings/settings.h"

namespace {

// A unit name that reads back as the same INI key: no control character
// (a line break would start a new line), no '=' (ends the key), no '[' or
// ']' (a section line), and no leading ';' (a comment).
bool scene_key_is_safe(const char* name) {
  if (name[0] == '\0' || name[0] == ';') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7f || c == '=' || c == '[' || c == ']') return false;
  }
  return true;
}

std::string section_of(int n) {
  char section[32];
  std::snprintf(section, sizeof section, "Szene_%d", n);
  return section;
}

}  // namespace

// A scene number published after a start neither recalls nor stores.
CLogic_GUI_Control_SZENE::CLogic_GUI_Control_SZENE() {
  m_name_is_path = true;
  m_keeps_state = true;
}

void CLogic_GUI_Control_SZENE::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  for (int i = 0; i < kLogicSlots; ++i) {
    m_key_ok[i] = !OutputUsed(i) || scene_key_is_safe(m_rec.EibUnitOut[i].Name);
    if (!m_key_ok[i]) {
      log_printf("SZENE::LoadConfig - block %d: unit name of output %d not usable as a scene key, output left out\n",
                 m_rec.Id, i);
    }
  }
  // A constant input never rises.
  m_prev_in1 = Input(1);
  m_prev_in2 = Input(2);
}

void CLogic_GUI_Control_SZENE::OnStartValues() {
  m_prev_in1 = Input(1);
  m_prev_in2 = Input(2);
}

bool CLogic_GUI_Control_SZENE::FilePath(const char* op, std::string& path) const {
  const CSettings* settings = List() != nullptr ? List()->Settings() : nullptr;
  if (!LogicBlockName_IsSafe(m_rec.Name) || settings == nullptr) {
    log_printf("SZENE::%s - block %d: no usable block name, no scene file\n", op, m_rec.Id);
    return false;
  }
  path = settings->Config_Path(m_rec.Name);
  return true;
}

void CLogic_GUI_Control_SZENE::Store(int n) {
  std::string path;
  if (!FilePath("Store", path)) return;
  CMyIniFileMem ini;
  // Writing over a file that exists but cannot be read would lose its
  // other scenes.
  if (ini.Load("", path.c_str()) == 0 && file_exists(path.c_str())) {
    log_printf("SZENE::Store - block %d: %s cannot be read, scene %d not stored\n", m_rec.Id, path.c_str(), n);
    return;
  }
  const std::string section = section_of(n);
  for (int i = 0; i < kLogicSlots; ++i) {
    if (TakesPart(i)) ini.SetDouble(section.c_str(), m_rec.EibUnitOut[i].Name, m_rec.ValueOut[i]);
  }
  // Saved (atomically) as the object goes.
}

void CLogic_GUI_Control_SZENE::Recall(int n) {
  if (Input(1) == 0.0) return;
  std::string path;
  if (!FilePath("Recall", path)) return;
  CMyIniFileMem ini;
  ini.Load("", path.c_str());  // a file that cannot be read recalls zeros
  const std::string section = section_of(n);
  for (int i = 0; i < kLogicSlots; ++i) {
    if (TakesPart(i)) m_rec.ValueOut[i] = ini.GetDouble(section.c_str(), m_rec.EibUnitOut[i].Name, 0.0);
  }
  SendOutputs(true);
}

bool CLogic_GUI_Control_SZENE::OnNetvar(TelegramRecord t) {
  const bool matched = CLogic_GUI_Control::OnNetvar(t);
  if (!matched) return matched;
  const bool scene_command = qv::kRelease5308 ? t.cmd != CMD_READ : t.cmd == CMD_WRITE;
  if (scene_command && EibUnit_Match_Any(m_rec.EibUnitIn[0], t.dst_addr)) {
    const int n = qv::saturate_cast<int>(Input(0));
    if (n < 128) {
      Recall(n);
    } else {
      Store(n - 128);
    }
  }
  return matched;
}

void CLogic_GUI_Control_SZENE::DoVKE() {
  if (!qv::kRelease5308) return;
  // Inputs fed by other blocks: a rising in1 stores, a rising in2 recalls
  // the scene numbered by in0.
  const double in1 = Input(1);
  const double in2 = Input(2);
  const int n = qv::saturate_cast<int>(Input(0));
  if (m_rec.EibUnitIn[1].Eis_Typ == 0 && in1 != 0.0 && m_prev_in1 == 0.0) Store(n);
  if (m_rec.EibUnitIn[2].Eis_Typ == 0 && in2 != 0.0 && m_prev_in2 == 0.0) Recall(n);
  m_prev_in1 = in1;
  m_prev_in2 = in2;
}
