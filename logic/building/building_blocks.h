// The building-services block classes (heating, shutters, alarm, energy and
// the other blocks of a building's installation), for the block factory.
#pragma once

class CLogicBlockFactory;

// Registers every block class of this library with the factory. Called once
// before the logic file is first loaded.
void BuildingBlocks_Register(CLogicBlockFactory& factory);
