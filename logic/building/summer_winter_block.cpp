// Summer/winter switch; see summer_winter_block.h.
//
// E0 outdoor temperature, E1 averaging days (1..7), E2 threshold; P0 non-zero
// reports summer only once the ring is full. A0 summer, A1 mean of this
// hour's samples, A2 ring average, A3 next ring position, A4 ring full.
#include "logic/building/summer_winter_block.h"

#include <cstdio>

#include "foundation/inifile.h"
#include "foundation/saturate.h"
#include "logic/blocks/counter_file.h"
#include "logic/engine/logic_block_list.h"
#include "settings/settings.h"

namespace {

constexpr char kWhat[] = "summer/winter file";
constexpr char kKeyPosition[] = "A_Durchschnitt_Gesamt_Anzahl";
constexpr char kKeyFull[] = "A_Array_Ok";

}  // namespace

CLogic_GUI_Control_SO_WINT_UMSCH::CLogic_GUI_Control_SO_WINT_UMSCH() { m_name_is_path = true; }

CLogic_GUI_Control_SO_WINT_UMSCH::~CLogic_GUI_Control_SO_WINT_UMSCH() {
  if (m_loaded) Save();
}

void CLogic_GUI_Control_SO_WINT_UMSCH::LoadConfig(const LogicBlockRecord& rec) {
  CLogic_GUI_Control::LoadConfig(rec);
  for (double& h : HourValues) h = 0.0;
  MinuteSum = 0.0;
  MinuteCount = 0;
  Load();
}

void CLogic_GUI_Control_SO_WINT_UMSCH::OnCreate() { CLogic_GUI_Control::OnCreate(); }

void CLogic_GUI_Control_SO_WINT_UMSCH::OnPostCreate() {
  CLogic_GUI_Control::OnPostCreate();
  DoVKE();
}

bool CLogic_GUI_Control_SO_WINT_UMSCH::OnNetvar(TelegramRecord t) { return CLogic_GUI_Control::OnNetvar(t); }

void CLogic_GUI_Control_SO_WINT_UMSCH::DoVKE() { LimitDays(); }

int CLogic_GUI_Control_SO_WINT_UMSCH::LimitDays() {
  double& days = m_rec.ValueIn[1];
  if (!(days >= 1.0)) days = 1.0;  // NaN too
  if (days > 7.0) days = 7.0;
  return qv::saturate_cast<int>(days * 24.0);
}

int CLogic_GUI_Control_SO_WINT_UMSCH::RingPosition(int used) {
  double& pos = m_rec.ValueOut[3];
  if (!(pos >= 0.0 && pos < used)) pos = 0.0;
  return qv::saturate_cast<int>(pos);
}

std::string CLogic_GUI_Control_SO_WINT_UMSCH::SectionName() {
  // LoadConfig and block updates already refuse unsafe names; one that is
  // empty (or refused) gets the page-and-id name.
  if (!LogicBlockName_IsSafe(m_rec.Name)) {
    std::snprintf(m_rec.Name, sizeof m_rec.Name, "page_%d_id_%d", m_rec.Page, m_rec.Id);
  }
  return m_rec.Name;
}

std::string CLogic_GUI_Control_SO_WINT_UMSCH::FilePath() const {
  const CSettings* settings = List() != nullptr ? List()->Settings() : nullptr;
  return settings != nullptr ? settings->Config_Path(kSummerWinterFile) : std::string();
}

void CLogic_GUI_Control_SO_WINT_UMSCH::Load() {
  const std::string path = FilePath();
  if (path.empty()) return;
  m_loaded = true;
  const std::string section = SectionName();
  // A missing file reads as a fresh ring.
  BlockStateFile file(*this, path, kWhat);
  CMyIniFileMem& ini = file.Ini();
  double pos = ini.GetDouble(section.c_str(), kKeyPosition, 0.0);
  if (!(pos >= 0.0 && pos <= kRingSize)) pos = 0.0;
  m_rec.ValueOut[3] = pos;
  m_rec.ValueOut[4] = ini.GetDouble(section.c_str(), kKeyFull, 0.0);
  const int used = LimitDays();
  char key[32];
  for (int k = 0; k < used; ++k) {
    std::snprintf(key, sizeof key, "Value_%d", k);
    HourValues[k] = ini.GetDouble(section.c_str(), key, 0.0);
  }
}

void CLogic_GUI_Control_SO_WINT_UMSCH::Save() {
  const std::string path = FilePath();
  if (path.empty()) return;
  const std::string section = SectionName();
  // A file that cannot be read is not written: that would drop the other
  // blocks' sections.
  BlockStateFile file(*this, path, kWhat);
  if (!file.Writable()) return;
  CMyIniFileMem& ini = file.Ini();
  const int used = LimitDays();
  ini.SetDouble(section.c_str(), kKeyPosition, m_rec.ValueOut[3]);
  ini.SetDouble(section.c_str(), kKeyFull, m_rec.ValueOut[4]);
  char key[32];
  for (int k = 0; k < used; ++k) {
    std::snprintf(key, sizeof key, "Value_%d", k);
    ini.SetDouble(section.c_str(), key, HourValues[k]);
  }
  file.Save();
}

void CLogic_GUI_Control_SO_WINT_UMSCH::Sample() {
  double* v = m_rec.ValueOut;
  const int used = LimitDays();
  const int pos = RingPosition(used);

  ++MinuteCount;
  MinuteSum += m_rec.ValueIn[0];
  v[1] = MinuteSum / MinuteCount;

  if (MinuteCount > 59) {
    HourValues[pos] = MinuteSum / 60.0;
    MinuteCount = 0;
    MinuteSum = 0.0;
    v[3] = pos + 1;
    if (v[3] >= used) {
      v[4] = 1.0;
      v[3] = 0.0;
    }
    Save();
  }

  if (v[4] > 0.0) {
    double sum = 0.0;
    for (int k = 0; k < used; ++k) sum += HourValues[k];
    v[2] = sum / used;
  } else if (v[3] > 0.0) {
    const int n = qv::saturate_cast<int>(v[3]);
    double sum = 0.0;
    for (int k = 0; k < n; ++k) sum += HourValues[k];
    v[2] = sum / n;
  }
}

void CLogic_GUI_Control_SO_WINT_UMSCH::OnTimer_1s() {
  CLogic_GUI_Control::OnTimer_1s();
  // A sample every 61st tick.
  if (m_rec.Counter0++ > 59) {
    Sample();
    m_rec.Counter0 = 0;
  }
  double* v = m_rec.ValueOut;
  const bool warm = v[2] >= m_rec.ValueIn[2];
  v[0] = (warm && (m_rec.Param[0] == 0.0 || v[4] > 0.0)) ? 1.0 : 0.0;
  SendOutputs(false);
}
