// Registration of the building-services block classes.
#include "logic/building/building_blocks.h"

#include "logic/building/alarm_blocks.h"
#include "logic/building/colour_block.h"
#include "logic/building/irrigation_block.h"
#include "logic/building/manual_mixer_blocks.h"
#include "logic/building/mixer_blocks.h"
#include "logic/building/monitor_blocks.h"
#include "logic/building/pid_pwm_blocks.h"
#include "logic/building/power_stage_block.h"
#include "logic/building/pv_blocks.h"
#include "logic/building/room_controller_blocks.h"
#include "logic/building/scene_block.h"
#include "logic/building/scheme_block.h"
#include "logic/building/shading_blocks.h"
#include "logic/building/summer_winter_block.h"
#include "logic/building/sun_block.h"
#include "logic/building/ws_system_blocks.h"
#include "logic/engine/logic_factory.h"

void BuildingBlocks_Register(CLogicBlockFactory& factory) {
  factory.Register("CLogic_GUI_Control_EINZELRR_STAND", LogicBlock_Create<CLogic_GUI_Control_EINZELRR_STAND>);
  factory.Register("CLogic_GUI_Control_EINZELRR_KOMFORT", LogicBlock_Create<CLogic_GUI_Control_EINZELRR_KOMFORT>);
  factory.Register("CLogic_GUI_Control_PID", LogicBlock_Create<CLogic_GUI_Control_PID>);
  factory.Register("CLogic_GUI_Control_RAUMF", LogicBlock_Create<CLogic_GUI_Control_RAUMF>);
  factory.Register("CLogic_GUI_Control_PWM", LogicBlock_Create<CLogic_GUI_Control_PWM>);
  factory.Register("CLogic_GUI_Control_SO_WINT_UMSCH", LogicBlock_Create<CLogic_GUI_Control_SO_WINT_UMSCH>);
  factory.Register("CLogic_GUI_Control_MISCHER_SOLL", LogicBlock_Create<CLogic_GUI_Control_MISCHER_SOLL>);
  factory.Register("CLogic_GUI_Control_MISCHER_STAND", LogicBlock_Create<CLogic_GUI_Control_MISCHER_STAND>);
  factory.Register("CLogic_GUI_Control_MISCHER_VL", LogicBlock_Create<CLogic_GUI_Control_MISCHER_VL>);
  factory.Register("CLogic_GUI_Control_MISCHER_RL", LogicBlock_Create<CLogic_GUI_Control_MISCHER_RL>);
  factory.Register("CLogic_GUI_Control_MISCHER_MAN", LogicBlock_Create<CLogic_GUI_Control_MISCHER_MAN>);
  factory.Register("CLogic_GUI_Control_MISCHER_JAL_AKT", LogicBlock_Create<CLogic_GUI_Control_MISCHER_JAL_AKT>);
  factory.Register("CLogic_GUI_Control_ALARM_ML", LogicBlock_Create<CLogic_GUI_Control_ALARM_ML>);
  factory.Register("CLogic_GUI_Control_ALARM_SB", LogicBlock_Create<CLogic_GUI_Control_ALARM_SB>);
  factory.Register("CLogic_GUI_Control_ALARM_STRG", LogicBlock_Create<CLogic_GUI_Control_ALARM_STRG>);
  factory.Register("CLogic_GUI_Control_ROLLO", LogicBlock_Create<CLogic_GUI_Control_ROLLO>);
  factory.Register("CLogic_GUI_Control_RAFFSTOR", LogicBlock_Create<CLogic_GUI_Control_RAFFSTOR>);
  factory.Register("CLogic_GUI_Control_BESCHATTUNG_EINFACH", LogicBlock_Create<CLogic_GUI_Control_BESCHATTUNG_EINFACH>);
  factory.Register("CLogic_GUI_Control_BESCHATTUNG_GEREGELT",
                   LogicBlock_Create<CLogic_GUI_Control_BESCHATTUNG_GEREGELT>);
  factory.Register("CLogic_GUI_Control_SUN", LogicBlock_Create<CLogic_GUI_Control_SUN>);
  factory.Register("CLogic_GUI_Control_SZENE", LogicBlock_Create<CLogic_GUI_Control_SZENE>);
  factory.Register("CLogic_GUI_Control_RAIN", LogicBlock_Create<CLogic_GUI_Control_RAIN>);
  factory.Register("CLogic_GUI_Control_RGB", LogicBlock_Create<CLogic_GUI_Control_RGB>);
  factory.Register("CLogic_GUI_Control_EKEY_STRG", LogicBlock_Create<CLogic_GUI_Control_EKEY_STRG>);
  factory.Register("CLogic_GUI_Control_EIBTEST", LogicBlock_Create<CLogic_GUI_Control_EIBTEST>);
  factory.Register("CLogic_GUI_Control_TGM_MON", LogicBlock_Create<CLogic_GUI_Control_TGM_MON>);
  factory.Register("CLogic_GUI_Control_SCHEMA", LogicBlock_Create<CLogic_GUI_Control_SCHEMA>);
  factory.Register("CLogic_GUI_Control_PV_MON", LogicBlock_Create<CLogic_GUI_Control_PV_MON>);
  factory.Register("CLogic_GUI_Control_PV_MGR_LAST", LogicBlock_Create<CLogic_GUI_Control_PV_MGR_LAST>);
  factory.Register("CLogic_GUI_Control_PV_MGR_ANALOG", LogicBlock_Create<CLogic_GUI_Control_PV_MGR_ANALOG>);
  factory.Register("CLogic_GUI_Control_DUO_MAX", LogicBlock_Create<CLogic_GUI_Control_DUO_MAX>);
  factory.Register("CLogic_GUI_Control_WS_SYSTEM_MODUL", LogicBlock_Create<CLogic_GUI_Control_WS_SYSTEM_MODUL>);
  factory.Register("CLogic_GUI_Control_WS_SYSTEM_STRG", LogicBlock_Create<CLogic_GUI_Control_WS_SYSTEM_STRG>);
}
