// The block types of the logic file and the factory that creates a block
// for a type number. The block libraries register each class with the type
// numbers it serves, naming the class once (QV_LOGIC_BLOCK), so the engine
// depends on none of them and no second table of names can drift from the
// classes. A number without a class, or whose class is not in this
// program, creates no block.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>

#include "logic/engine/logic_control.h"

using LogicBlockCreateFn = std::unique_ptr<CLogic_GUI_Control> (*)();

inline constexpr int kLogicTypMax = 108;

class CLogicBlockFactory {
 public:
  // Makes `create` the creator of block class `class_name` (a literal: the
  // factory keeps it) for the type numbers `typs`; nullptr leaves the
  // numbers known but without a block (a class this program does not
  // hold). A class registered again takes the numbers anew. Refused whole,
  // with a log line: no name, no number, a number outside 0..kLogicTypMax,
  // or one that another class has.
  bool Register(const char* class_name, LogicBlockCreateFn create, std::initializer_list<int> typs);
  // True when Create would give a block.
  bool Has(int typ) const;
  // The class of a type number, or nullptr for a number no class has.
  const char* ClassName(int typ) const;
  // A new, unconfigured block of that type, or nullptr with one log line for
  // a number without a class and for a class this program does not hold.
  std::unique_ptr<CLogic_GUI_Control> Create(int typ) const;

 private:
  struct Type {
    const char* class_name = nullptr;
    LogicBlockCreateFn create = nullptr;
  };
  Type m_types[kLogicTypMax + 1] = {};
};

// Creates a block class, with the tick passes it has work in; the block
// libraries register these.
template <class Block>
std::unique_ptr<CLogic_GUI_Control> LogicBlock_Create() {
  std::unique_ptr<CLogic_GUI_Control> block = std::make_unique<Block>();
  block->SetTickWork(LogicBlock_Tick_Work<Block>());
  return block;
}

// Registers block class `Class` for the type numbers that follow, under the
// class's own name: QV_LOGIC_BLOCK(factory, CLogic_GUI_Control_AND, 0, 3, 24).
#define QV_LOGIC_BLOCK(factory, Class, ...) (factory).Register(#Class, &LogicBlock_Create<Class>, {__VA_ARGS__})
