// The generic block classes of this library, for the block factory.
#pragma once

class CLogicBlockFactory;

// Registers every block class of this library with the factory. Called once
// before the logic file is first loaded.
void LogicBlocks_Register(CLogicBlockFactory& factory);
