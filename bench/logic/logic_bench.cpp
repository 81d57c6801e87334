// The logic engine under load: telegrams per second handed through the
// engine lock into a graph of 100, 1000 and 3000 blocks (with the forwarding
// between linked blocks that the 100 ms ticks do between them), and
// the cost of one 10 ms tick pass over 1000 blocks. The gate graph mixes AND
// gates on bus inputs, arithmetic blocks linked to them by name and delay
// timers; the block mix (1000 blocks) cycles through comparators, selectors,
// gateways, assignments, telegram filters, the bridge, a trigger, a
// demultiplexer and push buttons, with limit switches linked to them by name;
// its second argument 1 gives one gateway in eight a lock time, so that 11
// blocks hear every telegram.
// Every output is on a bus unit; the server side only counts what the blocks
// send.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "logic/blocks/generic_blocks.h"
#include "logic/engine/logic_engine.h"
#include "settings/logic_record.h"
#include "settings/settings.h"
#include "tests/support/recording_host.h"

namespace {

// Counts what the blocks send, keeps nothing.
class CountingHost : public RecordingHost {
 public:
  CountingHost() { count_only = true; }
};

// Unit k on a bus address of its own.
EibUnit make_unit(int k) {
  EibUnit u;
  EibUnit_Clear(u);
  EibUnit_Set_Name(u, ("u" + std::to_string(k)).c_str());
  u.Addr_Write[0] = static_cast<uint8_t>(1 + k / 2048);
  u.Addr_Write[1] = static_cast<uint8_t>((k / 256) % 8);
  u.Addr_Write[2] = static_cast<uint8_t>(k % 256);
  u.Eis_Typ = EIS_1;
  u.Valid = 1;
  return u;
}

// A graph of n blocks in a temporary configuration directory; the input
// units, in the order a telegram stream visits them, go to `inputs`.
enum class Mix { kGates, kBlocks };

// Block i of the block mix on the input units `in`, `in2` and the output `o`.
std::string mix_block(int i, const std::string& in, const std::string& in2, const std::string& o,
                      const std::string& previous_out, bool every) {
  const std::string io = "EibUnitIn_0=" + in + "\nEibUnitOut_0=" + o + "\n";
  switch (i % 12) {
    case 0:
      return "Typ=30\nTypLogic=1\nParam_0=0.5\nEibUnitIn_1=#0.5\nValueOutOn=1\n" + io;
    case 1:
      return "Typ=53\nEibUnitIn_1=" + in2 + "\nEibUnitIn_2=#1\n" + io;
    case 2:
      return "Typ=101\nParam_0=1\nParam_1=" + std::string(every && (i / 12) % 8 == 0 ? "50" : "0") + "\n" + io;
    case 3:
      return "Typ=27\n" + io;
    case 4:
      return "Typ=80\nTypLogic=1\nParam_0=2\nParam_1=3\nParam_4=1\n" + io;
    case 5:
      return "Typ=81\nParam_2=1\n" + io;
    case 6:
      return "Typ=39\nTypLogic=2\n" + io;
    case 7:
      return "Typ=41\n" + io;
    case 8:
      return "Typ=38\nParam_1=3\nParam_2=10\n" + io;
    case 9:
      return "Typ=98\n" + io;
    case 10:
      return "Typ=21\nEibUnitIn_1=" + in2 + "\nEibUnitOut_1=" + o + "\n" + io;
    default:  // a limit switch on the previous block's output, linked by name
      return "Typ=49\nEibUnitIn_0=" + previous_out + "\nEibUnitIn_1=#0\nEibUnitIn_2=#1\nEibUnitIn_3=#1\n"
             "ValueOutOn=1\nEibUnitOut_0=" + o + "\n";
  }
}

class Graph {
 public:
  explicit Graph(int n, Mix mix = Mix::kGates, bool every = false) : m_engine(m_host, m_settings) {
    char dir[] = "/tmp/qv_logic_bench_XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    m_base = std::string(dir) + "/";
    std::filesystem::create_directories(m_base + "cfg");
    m_settings.m_main_config.Edit([&](MainConfig& m) {
      std::snprintf(m.m_base_dir, sizeof m.m_base_dir, "%s", m_base.c_str());
      std::snprintf(m.m_path_config, sizeof m.m_path_config, "cfg/");
    });

    std::vector<EibUnit> units;
    std::string logic = "[Global]\nLogic_Realtime=0\n";
    for (int i = 0; i < n; ++i) {
      const int a = 3 * i, b = 3 * i + 1, out = 3 * i + 2;
      units.push_back(make_unit(a));
      units.push_back(make_unit(b));
      units.push_back(make_unit(out));
      logic += "[Control_" + std::to_string(i) + "]\nUseIt=1\n";
      const std::string in = "u" + std::to_string(a), in2 = "u" + std::to_string(b);
      const std::string o = "u" + std::to_string(out);
      if (mix == Mix::kBlocks) {
        logic += mix_block(i, in, in2, o, "u" + std::to_string(out - 3), every);
        if (i % 12 != 11) inputs.push_back(units[a]);
        if (i % 12 == 1 || i % 12 == 10) inputs.push_back(units[b]);
        continue;
      }
      switch (i % 4) {
        case 3:  // the previous gate's output plus a constant
          logic += "Typ=6\nEibUnitIn_0=u" + std::to_string(out - 3) + "\nEibUnitIn_1=#1\nEibUnitOut_0=" + o + "\n";
          break;
        case 2:  // switch-on delay of 0.5 s
          logic += "Typ=5\nEibUnitIn_0=" + in + "\nEibUnitOut_0=" + o + "\nParam_0=0.5\n";
          inputs.push_back(units[a]);
          break;
        default:
          logic += "Typ=0\nEibUnitIn_0=" + in + "\nEibUnitIn_1=" + in2 + "\nEibUnitOut_0=" + o +
                   "\nValueOutOn=1\nValueOutOff=0\n";
          inputs.push_back(units[a]);
          inputs.push_back(units[b]);
          break;
      }
    }
    m_settings.m_eib_units.Replace(units);
    std::ofstream(m_base + "cfg/" + kLogicFileName) << logic;
    LogicBlocks_Register(m_engine.Factory());
    m_engine.Start();
  }
  ~Graph() {
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
  }

  CLogicEngine& Engine() { return m_engine; }
  CountingHost& Host() { return m_host; }
  std::vector<EibUnit> inputs;

 private:
  std::string m_base;
  CountingHost m_host;
  CSettings m_settings;
  CLogicEngine m_engine;
};

void run_telegrams(benchmark::State& state, Graph& g) {
  // Each input once with 1, then once with 0, so every telegram changes a value.
  std::vector<TelegramRecord> stream;
  const uint8_t src[3] = {1, 1, 1};
  for (int value = 1; value >= 0; --value) {
    for (const EibUnit& u : g.inputs) {
      TelegramRecord t;
      Netvar_From_Value(t, CMD_WRITE, u.Addr_Write, src, value, EIS_1);
      stream.push_back(t);
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    g.Engine().OnNetvar(stream[next]);
    if (++next == stream.size()) {
      next = 0;
      g.Engine().OnTimer_100ms();  // forwards what changed, as the ticks would
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["sent_per_telegram"] =
      benchmark::Counter(static_cast<double>(g.Host().routed_total.load()) / static_cast<double>(state.iterations()));
}

void BM_TelegramThroughBlocks(benchmark::State& state) {
  Graph g(static_cast<int>(state.range(0)));
  run_telegrams(state, g);
}
BENCHMARK(BM_TelegramThroughBlocks)->Arg(100)->Arg(1000)->Arg(3000);

void BM_TelegramThroughBlockMix(benchmark::State& state) {
  Graph g(static_cast<int>(state.range(0)), Mix::kBlocks, state.range(1) != 0);
  run_telegrams(state, g);
}
BENCHMARK(BM_TelegramThroughBlockMix)->Args({1000, 0})->Args({1000, 1});

void run_pass10ms(benchmark::State& state, Graph& g) {
  for (auto _ : state) g.Engine().OnTimer_10ms(true);
  state.SetItemsProcessed(state.iterations() * state.range(0));  // blocks visited
}

void BM_Pass10ms(benchmark::State& state) {
  Graph g(static_cast<int>(state.range(0)));
  run_pass10ms(state, g);
}
BENCHMARK(BM_Pass10ms)->Arg(1000);

void BM_Pass10msBlockMix(benchmark::State& state) {
  Graph g(static_cast<int>(state.range(0)), Mix::kBlocks);
  run_pass10ms(state, g);
}
BENCHMARK(BM_Pass10msBlockMix)->Arg(1000);

}  // namespace
