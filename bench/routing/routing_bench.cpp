// Routing throughput: telegrams queued with SendNetvar_Intern, taken off by
// the main loop's passes and routed into the queues of all 35 daemons, the
// unit table and the client sink, with 1000 and 5000 units. The daemons'
// workers drain their queues outside the timed part.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"
#include "server/daemon_list.h"
#include "server/main_loop.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "settings/settings.h"
#include "tests/support/recording_host.h"

namespace {

// Runs on the program's own host as a FROM_SVR daemon, with m_cycle_ms set to 1 before any open.
class BenchDaemon : public CQuorvan_DAEMOND {
 public:
  BenchDaemon() : CQuorvan_DAEMOND(Server_Host(), FROM_SVR) { m_cycle_ms = 1; }
  // Reads the queue's size under m_netvar_lock, so the count is never taken while another holder
  // of that lock is changing the queue.
  std::size_t Queued() {
    CCriticalSection::Guard g(m_netvar_lock);
    return m_netvar_queue.size();
  }
};

// Each unit gets its own write address, main group first. For example, i = 2050 gives 2:0:2 (1 +
// 2050/2048 = 2, (2050/256) % 8 = 0, 2050 % 256 = 2). With 5000 units the main group reaches 3.
std::vector<EibUnit> make_units(int n) {
  std::vector<EibUnit> units;
  for (int i = 0; i < n; ++i) {
    EibUnit u;
    EibUnit_Clear(u);
    EibUnit_Set_Name(u, ("unit " + std::to_string(i)).c_str());
    u.Addr_Write[0] = static_cast<uint8_t>(1 + i / 2048);
    u.Addr_Write[1] = static_cast<uint8_t>((i / 256) % 8);
    u.Addr_Write[2] = static_cast<uint8_t>(i % 256);
    u.Eis_Typ = EIS_5;
    u.Valid = 1;
    units.push_back(u);
  }
  return units;
}

// Installs DAEMON_COUNT opened daemons, loads the units into the global settings and builds one
// CMD_WRITE telegram per unit carrying 21.5 encoded as EIS_5. Each timed iteration queues
// kTelegramsPerPass of them and runs one main loop pass.
void BM_RouteToAllDaemons(benchmark::State& state) {
  const int unit_count = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<BenchDaemon>> daemons;
  std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
  for (int i = 0; i < DAEMON_COUNT; ++i) {
    daemons.emplace_back(new BenchDaemon);
    daemons.back()->open(1, 0, "BENCH");
    list[i] = daemons.back().get();
  }
  Install_Daemons(list);
  const std::vector<EibUnit> units = make_units(unit_count);
  g_settings.m_eib_units.Replace(units);

  std::vector<TelegramRecord> telegrams;
  for (const EibUnit& u : units) {
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    Netvar_Set_Address(t, u.Addr_Write);
    t.eis_typ = EIS_5;
    t.len = eis_get_len(EIS_5);
    eis_encode(EIS_5, t.data, 21.5);
    telegrams.push_back(t);
  }

  std::size_t next = 0;
  int64_t routed = 0;
  int batches = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTelegramsPerPass; ++i) {
      SendNetvar_Intern(telegrams[next], FROM_QVN);
      // Walks round the telegram list, so a pass can span the end of the list and its start.
      next = (next + 1) % telegrams.size();
    }
    Main_Loop_Pass();
    routed += kTelegramsPerPass;
    // Every 50th iteration the clock stops and each daemon queue is polled every 100 µs until it
    // is empty, so draining is never timed.
    if (++batches % 50 == 0) {
      // Let the workers catch up, so no daemon queue overflows.
      state.PauseTiming();
      for (auto& d : daemons)
        while (d->Queued() > 0) usleep(100);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(routed);
  state.counters["units"] = unit_count;

  // Teardown closes the daemons before uninstalling them and empties the global unit table, so the
  // next argument starts from nothing.
  for (auto& d : daemons) d->close();
  Install_Daemons({});
  Daemon_List.clear();
  g_settings.m_eib_units.Clear();
}
// Measured in wall-clock time rather than in this thread's CPU time.
BENCHMARK(BM_RouteToAllDaemons)->Arg(1000)->Arg(5000)->UseRealTime();

}  // namespace
