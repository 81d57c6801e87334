// Registration of the generic block classes.
#include "logic/blocks/generic_blocks.h"

#include "logic/blocks/gate_blocks.h"
#include "logic/blocks/math_blocks.h"
#include "logic/blocks/script_block.h"
#include "logic/blocks/timer_blocks.h"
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
  factory.Register("CLogic_GUI_Control_SCRIPT", LogicBlock_Create<CLogic_GUI_Control_SCRIPT>);
}
