// Registration of the generic block classes.
#include "logic/blocks/generic_blocks.h"

#include "logic/blocks/assign_blocks.h"
#include "logic/blocks/bridge_blocks.h"
#include "logic/blocks/button_blocks.h"
#include "logic/blocks/compare_blocks.h"
#include "logic/blocks/filter_blocks.h"
#include "logic/blocks/clock_blocks.h"
#include "logic/blocks/counter_block.h"
#include "logic/blocks/csv_blocks.h"
#include "logic/blocks/gate_blocks.h"
#include "logic/blocks/gateway_blocks.h"
#include "logic/blocks/math_blocks.h"
#include "logic/blocks/mux_blocks.h"
#include "logic/blocks/selector_blocks.h"
#include "logic/blocks/meter_blocks.h"
#include "logic/blocks/remaining_time_block.h"
#include "logic/blocks/telegram_read_blocks.h"
#include "logic/blocks/script_block.h"
#include "logic/blocks/timer_blocks.h"
#include "logic/blocks/watch_blocks.h"
#include "logic/engine/logic_factory.h"

// Each class with its type numbers in the logic file, by its first number.
void LogicBlocks_Register(CLogicBlockFactory& factory) {
  // Each line binds a class to every type number it serves. AND serves 0 and the variants 3 and
  // 24, which its DefaultInputCount tells apart by m_rec.Typ, giving 2, 4 or 8 inputs. The list is
  // kept in ascending order of each class's first number.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AND, 0, 3, 24);
  // OR likewise: 25 defaults to 4 inputs, 26 to 8, and 1 to 2.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_OR, 1, 25, 26);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_1, 2);
  // ASSIGN_1N is one class for three type numbers.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ASSIGN_1N, 4, 57, 58);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TIMER, 5);
  // MATH computes sum, difference, product or quotient by TypLogic, and it is recomputed every
  // second as well.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MATH, 6);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_BLINK, 7);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_INIT, 8);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_COUNT_WAERMELEIST, 9);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_COUNTER, 10);
  // MIN_MAX defaults to 8 inputs when Param_1 is 0, while MATH defaults to 2.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MIN_MAX, 16);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_2, 19);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ASSIGN_SR, 20);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ASSIGN_NN, 21);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ASSIGN_1_1, 27);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_0, 30);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_WIN, 31);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MULTIF_TAST_3, 38);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TRIGGER, 39);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_R_TIMER, 40);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_DEMUX, 41);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MUX, 43);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TELEGRAMM_UEBERWACHUNG, 44);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CSV_LOG_EINFACH, 46);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TGM_READ_1, 47);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_GRENZWERT_EIN, 49);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CMP_GRENZWERT_AUS, 50);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EWS_AW, 51);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EWS_MF, 52);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EWS_ZF, 53);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_MULTIF_TAST_2, 55);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_BLINK_EINFACH, 63);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CSV_LOG_MEHRFACH, 65);
  // The debounce block, with its wait taken from in1 in milliseconds.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_DIG_ENTPRELLUNG, 66);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EWS_BM, 67);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_RESET_IMPULS, 68);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_DATUM, 69);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_UHR, 70);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_EWS_HAND_AUTO, 71);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TEMP_WATCH, 72);
  // ABS applies five sign functions of in0, chosen by TypLogic.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_ABS, 73);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_COUNTER_STWM, 74);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TGM_READ_16, 78);
  // KNX_IN and KNX_OUT sit between the bus and the block graph and hold back sends during their
  // start lock.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_KNX_IN, 80);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_KNX_OUT, 81);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AWS_AW, 82);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AWS_MF, 83);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AWS_ZF, 84);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CSV_LOG_KOMBI, 85);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_COUNT_UP_DOWN, 89);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_PACK, 90);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_UNPACK, 91);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_SCRIPT, 93);
  // XOR is registered with 94 alone, so its default input count is always 2.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_XOR, 94);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AVR_TEMP, 96);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_INTER_SVR, 98);
  // TOR_MF passes in0's telegrams directly to up to 16 outputs in its telegram handler.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TOR_MF, 101);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TGM_WRITE_ZYKL, 102);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_COUNT_KWH_KW, 103);
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_CSV_LOG_ROTATE, 106);
  // TOR_TRENNW joins five rooms according to the partition walls on in5 to in8.
  QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_TOR_TRENNW, 108);
}
