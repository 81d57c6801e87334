// The script interface under load: calls of a trivial script block's
// "DoVKE" per second (the 64 globals set, the call, the 16 outputs read back
// and compared), and the cost of one qvn_write_var that sends (the unit
// found by name, the value compared and encoded, the telegram routed), both
// with the instruction hook on as in the program.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "logic/blocks/generic_blocks.h"
#include "logic/blocks/script_block.h"
#include "logic/engine/logic_block_list.h"
#include "logic/engine/logic_factory.h"
#include "settings/logic_record.h"
#include "tests/services/lua/lua_host.h"

namespace {

void BM_BlockScriptCall(benchmark::State& state) {
  SettingsDir dir;
  dir.write_config("quorvan_eib_units.ini", "");
  dir.write_config("bench.lua", "function DoVKE() A0 = E0 + 1 end\n");
  std::unique_ptr<CSettings> settings = dir.settings();
  RecordingHost host;
  host.count_only = true;
  CLogicBlockFactory factory;
  LogicBlocks_Register(factory);
  CLogicBlockList list(host);
  std::ofstream(dir.config("quorvan_logic_gui.ini"))
      << "[Control_0]\nUseIt=1\nTyp=93\nName=bench\nEibUnitIn_0=#1\nEibUnitOut_0=q\n";
  list.Load(*settings, factory);
  list.OnPostCreate();
  CLogic_GUI_Control* block = list.At(0);
  for (auto _ : state) block->DoVKE();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockScriptCall);

// One qvn_write_var per iteration, from a loop inside one script call of
// 1000 writes, so the call's own cost is spread thin.
void BM_WriteVar(benchmark::State& state) {
  TestLuaHost h(LuaHostKind::Daemon, "[u]\nEis_Typ=9\nAddr_Write=1:0:1\n");
  h.server.count_only = true;
  h.Run("function many(base) for i = 1, 1000 do qvn_write_var('u', base + i) end end\n");
  double base = 0;
  for (auto _ : state) {
    h.lua->CallWithNumber("many", base);
    base += 1000;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteVar);

}  // namespace
