// Registration of the building-services block classes.
#include "logic/building/building_blocks.h"

#include "logic/building/manual_mixer_blocks.h"
#include "logic/building/mixer_blocks.h"
#include "logic/building/pid_pwm_blocks.h"
#include "logic/building/power_stage_block.h"
#include "logic/building/pv_blocks.h"
#include "logic/building/room_controller_blocks.h"
#include "logic/building/scheme_block.h"
#include "logic/building/summer_winter_block.h"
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
  factory.Register("CLogic_GUI_Control_SCHEMA", LogicBlock_Create<CLogic_GUI_Control_SCHEMA>);
  factory.Register("CLogic_GUI_Control_PV_MON", LogicBlock_Create<CLogic_GUI_Control_PV_MON>);
  factory.Register("CLogic_GUI_Control_PV_MGR_LAST", LogicBlock_Create<CLogic_GUI_Control_PV_MGR_LAST>);
  factory.Register("CLogic_GUI_Control_PV_MGR_ANALOG", LogicBlock_Create<CLogic_GUI_Control_PV_MGR_ANALOG>);
  factory.Register("CLogic_GUI_Control_DUO_MAX", LogicBlock_Create<CLogic_GUI_Control_DUO_MAX>);
  factory.Register("CLogic_GUI_Control_WS_SYSTEM_MODUL", LogicBlock_Create<CLogic_GUI_Control_WS_SYSTEM_MODUL>);
  factory.Register("CLogic_GUI_Control_WS_SYSTEM_STRG", LogicBlock_Create<CLogic_GUI_Control_WS_SYSTEM_STRG>);
}
