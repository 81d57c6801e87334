// Registration of the generic block classes.
#include "logic/blocks/generic_blocks.h"

#include "logic/blocks/clock_blocks.h"
#include "logic/blocks/counter_block.h"
#include "logic/blocks/csv_blocks.h"
#include "logic/blocks/gate_blocks.h"
#include "logic/blocks/math_blocks.h"
#include "logic/blocks/meter_blocks.h"
#include "logic/blocks/remaining_time_block.h"
#include "logic/blocks/telegram_read_blocks.h"
#include "logic/blocks/timer_blocks.h"
#include "logic/blocks/watch_blocks.h"
#include "logic/engine/logic_factory.h"

void LogicBlocks_Register(CLogicBlockFactory& factory) {
  factory.Register("CLogic_GUI_Control_AND", LogicBlock_Create<CLogic_GUI_Control_AND>);
  factory.Register("CLogic_GUI_Control_OR", LogicBlock_Create<CLogic_GUI_Control_OR>);
  factory.Register("CLogic_GUI_Control_XOR", LogicBlock_Create<CLogic_GUI_Control_XOR>);
  factory.Register("CLogic_GUI_Control_DIG_ENTPRELLUNG", LogicBlock_Create<CLogic_GUI_Control_DIG_ENTPRELLUNG>);
  factory.Register("CLogic_GUI_Control_MATH", LogicBlock_Create<CLogic_GUI_Control_MATH>);
  factory.Register("CLogic_GUI_Control_ABS", LogicBlock_Create<CLogic_GUI_Control_ABS>);
  factory.Register("CLogic_GUI_Control_MIN_MAX", LogicBlock_Create<CLogic_GUI_Control_MIN_MAX>);
  factory.Register("CLogic_GUI_Control_TIMER", LogicBlock_Create<CLogic_GUI_Control_TIMER>);
  factory.Register("CLogic_GUI_Control_BLINK_EINFACH", LogicBlock_Create<CLogic_GUI_Control_BLINK_EINFACH>);
  factory.Register("CLogic_GUI_Control_BLINK", LogicBlock_Create<CLogic_GUI_Control_BLINK>);
  factory.Register("CLogic_GUI_Control_RESET_IMPULS", LogicBlock_Create<CLogic_GUI_Control_RESET_IMPULS>);
  factory.Register("CLogic_GUI_Control_CSV_LOG_EINFACH", LogicBlock_Create<CLogic_GUI_Control_CSV_LOG_EINFACH>);
  factory.Register("CLogic_GUI_Control_CSV_LOG_MEHRFACH", LogicBlock_Create<CLogic_GUI_Control_CSV_LOG_MEHRFACH>);
  factory.Register("CLogic_GUI_Control_CSV_LOG_KOMBI", LogicBlock_Create<CLogic_GUI_Control_CSV_LOG_KOMBI>);
  factory.Register("CLogic_GUI_Control_CSV_LOG_ROTATE", LogicBlock_Create<CLogic_GUI_Control_CSV_LOG_ROTATE>);
  factory.Register("CLogic_GUI_Control_COUNTER", LogicBlock_Create<CLogic_GUI_Control_COUNTER>);
  factory.Register("CLogic_GUI_Control_TEMP_WATCH", LogicBlock_Create<CLogic_GUI_Control_TEMP_WATCH>);
  factory.Register("CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG",
                   LogicBlock_Create<CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG>);
  factory.Register("CLogic_GUI_Control_DATUM", LogicBlock_Create<CLogic_GUI_Control_DATUM>);
  factory.Register("CLogic_GUI_Control_UHR", LogicBlock_Create<CLogic_GUI_Control_UHR>);
  factory.Register("CLogic_GUI_Control_TGM_READ_1", LogicBlock_Create<CLogic_GUI_Control_TGM_READ_1>);
  factory.Register("CLogic_GUI_Control_TGM_READ_16", LogicBlock_Create<CLogic_GUI_Control_TGM_READ_16>);
  factory.Register("CLogic_GUI_Control_TGM_WRITE_ZYKL", LogicBlock_Create<CLogic_GUI_Control_TGM_WRITE_ZYKL>);
  factory.Register("CLogic_GUI_Control_R_TIMER", LogicBlock_Create<CLogic_GUI_Control_R_TIMER>);
  factory.Register("CLogic_GUI_Control_AVR_TEMP", LogicBlock_Create<CLogic_GUI_Control_AVR_TEMP>);
  factory.Register("CLogic_GUI_Control_COUNTER_STWM", LogicBlock_Create<CLogic_GUI_Control_COUNTER_STWM>);
  factory.Register("CLogic_GUI_Control_COUNT_KWH_KW", LogicBlock_Create<CLogic_GUI_Control_COUNT_KWH_KW>);
  factory.Register("CLogic_GUI_Control_COUNT_WAERMELEIST", LogicBlock_Create<CLogic_GUI_Control_COUNT_WAERMELEIST>);
  factory.Register("CLogic_GUI_Control_COUNT_UP_DOWN", LogicBlock_Create<CLogic_GUI_Control_COUNT_UP_DOWN>);
}
