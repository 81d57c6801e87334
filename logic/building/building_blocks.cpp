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

// Each class with its type numbers in the logic file, by its first number.
void BuildingBlocks_Register(CLogicBlockFactory& factory) {
  // Each entry ties a class to the type number stored in the logic file's records. A record can
  // only become this class if its type number appears here.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_STAND, 11);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_VL, 12);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_RGB, 13);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EINZELRR_STAND, 14);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_SCHEMA, 15);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_SUN, 17);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PID, 18);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ROLLO, 22);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_RAFFSTOR, 23);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EIBTEST, 29);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_RAIN, 32);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_RL, 33);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_BESCHATTUNG_EINFACH, 34);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_BESCHATTUNG_GEREGELT, 35);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_DUO_MAX, 36);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PWM, 37);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_JAL_AKT, 42);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_SO_WINT_UMSCH, 45);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PV_MON, 48);
  // TGM_MON is registered under 54. No other number in this list refers to it.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TGM_MON, 54);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_RAUMF, 56);
  // The three alarm levels must keep these numbers. The zone and area numbers are repeated as
  // kTypZone and kTypArea in alarm_blocks.cpp, where parents pick their children by Typ(), so
  // changing one side alone leaves controls and areas without children.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ALARM_ML, 59);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ALARM_SB, 61);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ALARM_STRG, 62);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_MAN, 64);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_SZENE, 79);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EKEY_STRG, 92);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EINZELRR_KOMFORT, 97);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PV_MGR_LAST, 99);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PV_MGR_ANALOG, 100);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_WS_SYSTEM_MODUL, 104);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_WS_SYSTEM_STRG, 105);
  // The list ends at 107. A type number not listed here is not supplied by this function.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MISCHER_SOLL, 107);
}
