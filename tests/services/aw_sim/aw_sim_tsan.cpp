// The presence simulation's threads together: telegrams and the clear
// message on the worker, the 1 s replay and the hourly write request on a
// tick thread, and a restart in between. Run under ThreadSanitizer.
#include "services/aw_sim/aw_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/client_messages.h"
#include "settings/settings.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

TelegramRecord Tgm(uint8_t main, uint8_t sub, double value) {
  const uint8_t dst[3] = {main, 0, sub};
  const uint8_t src[3] = {1, 1, 9};
  TelegramRecord t;
  Netvar_From_Value(t, CMD_WRITE, dst, src, value, 1);
  t.from = FROM_QVN;
  return t;
}

TEST(AwSimThreads, WorkerTicksAndRestart) {
  RecordingHost host;
  SettingsDir dir;
  dir.write_config("quorvan_eib_units.ini",
                   "[Rec]\nEis_Typ=1\nAddr_Write=5:0:1\n[Play]\nEis_Typ=1\nAddr_Write=5:0:2\n"
                   "[Lamp]\nEis_Typ=1\nAddr_Write=1:0:1\n");
  dir.write_config("quorvan_aw_sim.ini",
                   "[Global]\nm_enable=1\nEibUnitRecord=Rec\nEibUnitPlay=Play\nUnit_0=Lamp\n[Unit_0]\nUseIt=1\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Eib_Units();
  host.settings.Read_Aw_Sim();

  host.clock.SetUtc(2026, 12, 15, 18, 30, 0);
  CQuorvan_AW_Sim daemon(host);
  ASSERT_EQ(daemon.start(), 1);

  std::atomic<bool> stop{false};
  // The tick thread moves the host clock 1000 ms per 1 s tick and calls the hourly tick every 20th
  // round, while the worker handles telegrams and the clear message beside it.
  std::thread ticks([&] {
    int n = 0;
    while (!stop.load()) {
      host.clock.Advance(1000);
      daemon.Thread_OnTimer_1s();
      if (++n % 20 == 0) daemon.Thread_OnTimer_1h();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 3; ++round) {
    // Each round writes 1 to Rec (5/0/1), toggles Lamp (1/0/1) 50 times between 0 and 1, then
    // writes 1 to Play (5/0/2).
    daemon.OnNetvar(Tgm(5, 1, 1));
    for (int i = 0; i < 50; ++i) daemon.OnNetvar(Tgm(1, 1, i % 2));
    daemon.OnNetvar(Tgm(5, 2, 1));
    ASSERT_TRUE(WaitFor([&] { return daemon.Playing(); }));
    daemon.ON_DATA_READ_SERVER(netmsg::AW_Sim_Clear, 0, nullptr, 3);
    // The Clear_Ok answers pile up over the rounds, so round 0 waits for one, round 2 for three.
    ASSERT_TRUE(
        WaitFor([&] { return host.Messages(netmsg::AW_Sim_Clear_Ok).size() == static_cast<size_t>(round + 1); }));
    // The restart happens while the tick thread keeps calling in.
    ASSERT_EQ(daemon.start(), 1);
  }
  stop = true;
  // The tick thread is joined before close, so close never runs beside a tick.
  ticks.join();
  daemon.close();
}

}  // namespace
