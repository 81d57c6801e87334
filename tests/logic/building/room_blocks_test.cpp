// Every block type of the room families is created by the program's factory.
#include <gtest/gtest.h>

#include "logic/engine/logic_factory.h"
#include "tests/logic/support/block_harness.h"

namespace {

TEST(RoomBlocks, EveryTypeCreatesABlock) {
  CLogicBlockFactory factory;
  logic_test::Register_Test_Blocks(factory);
  // Colour sequence, sun, shutter, blind, test, irrigation, shading (2),
  // monitor, alarm zone, area and control, scene, fingerprint.
  for (int typ : {13, 17, 22, 23, 29, 32, 34, 35, 54, 59, 61, 62, 79, 92}) {
    EXPECT_NE(factory.Create(typ), nullptr) << typ;
  }
}

}  // namespace
