// The type table and the block factory.
#include "logic/engine/logic_factory.h"

#include <cstring>

#include "foundation/log.h"

namespace {

// Type numbers 28, 60, 75, 76, 77, 86, 87, 88 and 95 have no class. Where
// one class serves several numbers, the block reads its own Typ.
constexpr LogicBlockType kTypes[] = {
  {0, "CLogic_GUI_Control_AND"},
  {1, "CLogic_GUI_Control_OR"},
  {2, "CLogic_GUI_Control_CMP_1"},
  {3, "CLogic_GUI_Control_AND"},
  {4, "CLogic_GUI_Control_ASSIGN_1N"},
  {5, "CLogic_GUI_Control_TIMER"},
  {6, "CLogic_GUI_Control_MATH"},
  {7, "CLogic_GUI_Control_BLINK"},
  {8, "CLogic_GUI_Control_INIT"},
  {9, "CLogic_GUI_Control_COUNT_WAERMELEIST"},
  {10, "CLogic_GUI_Control_COUNTER"},
  {11, "CLogic_GUI_Control_MISCHER_STAND"},
  {12, "CLogic_GUI_Control_MISCHER_VL"},
  {13, "CLogic_GUI_Control_RGB"},
  {14, "CLogic_GUI_Control_EINZELRR_STAND"},
  {15, "CLogic_GUI_Control_SCHEMA"},
  {16, "CLogic_GUI_Control_MIN_MAX"},
  {17, "CLogic_GUI_Control_SUN"},
  {18, "CLogic_GUI_Control_PID"},
  {19, "CLogic_GUI_Control_CMP_2"},
  {20, "CLogic_GUI_Control_ASSIGN_SR"},
  {21, "CLogic_GUI_Control_ASSIGN_NN"},
  {22, "CLogic_GUI_Control_ROLLO"},
  {23, "CLogic_GUI_Control_RAFFSTOR"},
  {24, "CLogic_GUI_Control_AND"},
  {25, "CLogic_GUI_Control_OR"},
  {26, "CLogic_GUI_Control_OR"},
  {27, "CLogic_GUI_Control_ASSIGN_1_1"},
  {29, "CLogic_GUI_Control_EIBTEST"},
  {30, "CLogic_GUI_Control_CMP_0"},
  {31, "CLogic_GUI_Control_CMP_WIN"},
  {32, "CLogic_GUI_Control_RAIN"},
  {33, "CLogic_GUI_Control_MISCHER_RL"},
  {34, "CLogic_GUI_Control_BESCHATTUNG_EINFACH"},
  {35, "CLogic_GUI_Control_BESCHATTUNG_GEREGELT"},
  {36, "CLogic_GUI_Control_DUO_MAX"},
  {37, "CLogic_GUI_Control_PWM"},
  {38, "CLogic_GUI_Control_MULTIF_TAST_3"},
  {39, "CLogic_GUI_Control_TRIGGER"},
  {40, "CLogic_GUI_Control_R_TIMER"},
  {41, "CLogic_GUI_Control_DEMUX"},
  {42, "CLogic_GUI_Control_MISCHER_JAL_AKT"},
  {43, "CLogic_GUI_Control_MUX"},
  {44, "CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG"},
  {45, "CLogic_GUI_Control_SO_WINT_UMSCH"},
  {46, "CLogic_GUI_Control_CSV_LOG_EINFACH"},
  {47, "CLogic_GUI_Control_TGM_READ_1"},
  {48, "CLogic_GUI_Control_PV_MON"},
  {49, "CLogic_GUI_Control_CMP_GRENZWERT_EIN"},
  {50, "CLogic_GUI_Control_CMP_GRENZWERT_AUS"},
  {51, "CLogic_GUI_Control_EWS_AW"},
  {52, "CLogic_GUI_Control_EWS_MF"},
  {53, "CLogic_GUI_Control_EWS_ZF"},
  {54, "CLogic_GUI_Control_TGM_MON"},
  {55, "CLogic_GUI_Control_MULTIF_TAST_2"},
  {56, "CLogic_GUI_Control_RAUMF"},
  {57, "CLogic_GUI_Control_ASSIGN_1N"},
  {58, "CLogic_GUI_Control_ASSIGN_1N"},
  {59, "CLogic_GUI_Control_ALARM_ML"},
  {61, "CLogic_GUI_Control_ALARM_SB"},
  {62, "CLogic_GUI_Control_ALARM_STRG"},
  {63, "CLogic_GUI_Control_BLINK_EINFACH"},
  {64, "CLogic_GUI_Control_MISCHER_MAN"},
  {65, "CLogic_GUI_Control_CSV_LOG_MEHRFACH"},
  {66, "CLogic_GUI_Control_DIG_ENTPRELLUNG"},
  {67, "CLogic_GUI_Control_EWS_BM"},
  {68, "CLogic_GUI_Control_RESET_IMPULS"},
  {69, "CLogic_GUI_Control_DATUM"},
  {70, "CLogic_GUI_Control_UHR"},
  {71, "CLogic_GUI_Control_EWS_HAND_AUTO"},
  {72, "CLogic_GUI_Control_TEMP_WATCH"},
  {73, "CLogic_GUI_Control_ABS"},
  {74, "CLogic_GUI_Control_COUNTER_STWM"},
  {78, "CLogic_GUI_Control_TGM_READ_16"},
  {79, "CLogic_GUI_Control_SZENE"},
  {80, "CLogic_GUI_Control_KNX_IN"},
  {81, "CLogic_GUI_Control_KNX_OUT"},
  {82, "CLogic_GUI_Control_AWS_AW"},
  {83, "CLogic_GUI_Control_AWS_MF"},
  {84, "CLogic_GUI_Control_AWS_ZF"},
  {85, "CLogic_GUI_Control_CSV_LOG_KOMBI"},
  {89, "CLogic_GUI_Control_COUNT_UP_DOWN"},
  {90, "CLogic_GUI_Control_PACK"},
  {91, "CLogic_GUI_Control_UNPACK"},
  {92, "CLogic_GUI_Control_EKEY_STRG"},
  {93, "CLogic_GUI_Control_SCRIPT"},
  {94, "CLogic_GUI_Control_XOR"},
  {96, "CLogic_GUI_Control_AVR_TEMP"},
  {97, "CLogic_GUI_Control_EINZELRR_KOMFORT"},
  {98, "CLogic_GUI_Control_INTER_SVR"},
  {99, "CLogic_GUI_Control_PV_MGR_LAST"},
  {100, "CLogic_GUI_Control_PV_MGR_ANALOG"},
  {101, "CLogic_GUI_Control_TOR_MF"},
  {102, "CLogic_GUI_Control_TGM_WRITE_ZYKL"},
  {103, "CLogic_GUI_Control_COUNT_KWH_KW"},
  {104, "CLogic_GUI_Control_WS_SYSTEM_MODUL"},
  {105, "CLogic_GUI_Control_WS_SYSTEM_STRG"},
  {106, "CLogic_GUI_Control_CSV_LOG_ROTATE"},
  {107, "CLogic_GUI_Control_MISCHER_SOLL"},
  {108, "CLogic_GUI_Control_TOR_TRENNW"},
};

}  // namespace

const LogicBlockType* LogicBlockTypes(std::size_t& count) {
  count = sizeof kTypes / sizeof kTypes[0];
  return kTypes;
}

const char* LogicBlockClassName(int typ) {
  for (const LogicBlockType& t : kTypes) {
    if (t.typ == typ) return t.class_name;
  }
  return nullptr;
}

bool CLogicBlockFactory::Register(const char* class_name, LogicBlockCreateFn create) {
  bool known = false;
  for (const LogicBlockType& t : kTypes) {
    if (class_name == nullptr || std::strcmp(t.class_name, class_name) != 0) continue;
    m_create[t.typ] = create;
    known = true;
  }
  if (!known) log_printf("LOGIC_GUI::Register - unknown block class: %s\n", class_name ? class_name : "(null)");
  return known;
}

bool CLogicBlockFactory::Has(int typ) const {
  return typ >= 0 && typ <= kLogicTypMax && m_create[typ] != nullptr;
}

std::unique_ptr<CLogic_GUI_Control> CLogicBlockFactory::Create(int typ) const {
  const char* class_name = LogicBlockClassName(typ);
  if (class_name == nullptr) {
    log_printf("LOGIC_GUI::Load - unknown block type: %d\n", typ);
    return nullptr;
  }
  if (!Has(typ)) {
    log_printf("LOGIC_GUI::Load - block type %d (%s) not available\n", typ, class_name);
    return nullptr;
  }
  return m_create[typ]();
}
