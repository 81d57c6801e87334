// The block types of the logic file and the factory that creates a block
// for a type number. The type table names the class of every number; the
// block libraries register how to create their classes, so the engine does
// not depend on them. A number without a class, or whose class is not in
// this program, creates no block.
#pragma once

#include <cstddef>
#include <memory>

#include "logic/engine/logic_control.h"

using LogicBlockCreateFn = std::unique_ptr<CLogic_GUI_Control> (*)();

struct LogicBlockType {
  int typ;
  const char* class_name;
};

// Every type number that has a class, in ascending order.
const LogicBlockType* LogicBlockTypes(std::size_t& count);
// The class name of a type number, or nullptr for a skipped or unknown one.
const char* LogicBlockClassName(int typ);

inline constexpr int kLogicTypMax = 108;

class CLogicBlockFactory {
 public:
  // The creator of a class, for every type number the table gives that
  // class. A class name the table does not know is refused with a log line.
  bool Register(const char* class_name, LogicBlockCreateFn create);
  // True when Create would give a block.
  bool Has(int typ) const;
  // A new, unconfigured block of that type, or nullptr with one log line for
  // a number without a class and for a class this program does not hold.
  std::unique_ptr<CLogic_GUI_Control> Create(int typ) const;

 private:
  LogicBlockCreateFn m_create[kLogicTypMax + 1] = {};
};

// Creates a block class, with the tick passes it has work in; the block
// libraries register these.
template <class Block>
std::unique_ptr<CLogic_GUI_Control> LogicBlock_Create() {
  std::unique_ptr<CLogic_GUI_Control> block = std::make_unique<Block>();
  block->SetTickWork(LogicBlock_Tick_Work<Block>());
  return block;
}
