// The block factory.
#include "logic/engine/logic_factory.h"

#include <cstring>

#include "foundation/log.h"

// Checks every number before writing any, so a refused call leaves the table as it was: {3, 200}
// stops at 200 with type 3 untouched.
bool CLogicBlockFactory::Register(const char* class_name, LogicBlockCreateFn create, std::initializer_list<int> typs) {
  if (class_name == nullptr || typs.size() == 0) {
    log_printf("LOGIC_GUI::Register - a block class without a name or a type number\n");
    return false;
  }
  for (int typ : typs) {
    if (typ < 0 || typ > kLogicTypMax) {
      log_printf("LOGIC_GUI::Register - %s: no block type %d\n", class_name, typ);
      return false;
    }
    const char* held = m_types[typ].class_name;
    // Compares the text, not the pointer, so the same class registered again under another literal
    // keeps its numbers.
    if (held != nullptr && std::strcmp(held, class_name) != 0) {
      log_printf("LOGIC_GUI::Register - %s: block type %d belongs to %s\n", class_name, typ, held);
      return false;
    }
  }
  // A null `create` still stores the name, which makes ClassName answer while Has stays false.
  for (int typ : typs) m_types[typ] = Type{class_name, create};
  return true;
}

bool CLogicBlockFactory::Has(int typ) const {
  return typ >= 0 && typ <= kLogicTypMax && m_types[typ].create != nullptr;
}

const char* CLogicBlockFactory::ClassName(int typ) const {
  return typ >= 0 && typ <= kLogicTypMax ? m_types[typ].class_name : nullptr;
}

std::unique_ptr<CLogic_GUI_Control> CLogicBlockFactory::Create(int typ) const {
  const char* class_name = ClassName(typ);
  if (class_name == nullptr) {
    log_printf("LOGIC_GUI::Load - unknown block type: %d\n", typ);
    return nullptr;
  }
  // Reached only with a known name: a null creator means the class is absent from this program.
  if (!Has(typ)) {
    log_printf("LOGIC_GUI::Load - block type %d (%s) not available\n", typ, class_name);
    return nullptr;
  }
  return m_types[typ].create();
}
