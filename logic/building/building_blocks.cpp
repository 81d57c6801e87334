// Registration of the building-services block classes.
#include "logic/building/building_blocks.h"

#include "logic/engine/logic_factory.h"

void BuildingBlocks_Register(CLogicBlockFactory& /*factory*/) {}
