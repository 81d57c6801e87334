// The inter-server link's threads together, under ThreadSanitizer: a small
// peer on loopback answers the log-in and floods values, while the link's
// reader runs the log-in and mirrors them, the worker forwards local
// telegrams, a tick thread runs the supervision, and the daemon restarts.
#include "services/inter_svr/inter_svr.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/network_framing.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/services/inter_svr/fake_peer.h"
#include "tests/settings/settings_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

TEST(InterSvrThreads, ReadersWorkerTicksAndRestarts) {
  RecordingHost host;
  FakePeer peer;
  SettingsDir dir;
  dir.write_config(
      "quorvan_inter_svr.ini",
      "[Global]\nm_use_it=1\n[svr_0]\nm_use_it=1\nm_str_addr=127.0.0.1\nm_port=" + std::to_string(peer.port()) +
          "\nm_filter_addr_hg_pass=0\nm_str_passwd=peer\n"
          "[svr_1]\nm_use_it=1\nm_str_addr=127.0.0.1:" +
          std::to_string(peer.port()) + "\nm_offs_addr_hg=3\nm_filter_addr_hg_pass=0\nm_str_passwd=peer\n");
  host.settings.Read_Main_In(dir.base());
  host.settings.Read_Inter_Svr();

  host.count_only = true;
  CQuorvan_Inter_Svr daemon(host);
  NETWORK_CLIENT::Times times;
  times.retry_ms = 50;
  times.close_wait_ms = 2000;
  daemon.Set_Client_Times(times);

  std::atomic<bool> stop{false};
  std::thread ticks([&] {
    int n = 0;
    while (!stop.load()) {
      daemon.Thread_OnTimer_1s();
      if (++n % 3 == 0) daemon.Thread_OnTimer_10s();
      if (n % 7 == 0) daemon.Thread_OnTimer_60s();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(daemon.start(), 1);
    // Both links logged in: a link whose log-in is still pending counts
    // our telegrams as dropped instead of sending them.
    const auto up = [](const CQuorvan_Inter_Svr::LinkState& l) {
      return l.subscriptions == 50 &&
             (l.state == CQuorvan_Inter_Svr::kStateValuesAsked || l.state == CQuorvan_Inter_Svr::kStateRunning);
    };
    ASSERT_TRUE(WaitFor([&] {
      const auto s = daemon.Link_States();
      return s.size() == 2 && up(s[0]) && up(s[1]);
    }));
    const int before = peer.netvars.load();
    for (int i = 0; i < 100; ++i) {
      TelegramRecord t{};
      Netvar_Init(t, CMD_WRITE);
      Netvar_Set_Address3(t, i % 2 ? 4 : 1, 0, i % 50);  // one link's address each
      t.from = FROM_QVN;
      daemon.OnNetvar(t);
    }
    ASSERT_TRUE(WaitFor([&] { return peer.netvars.load() >= before + 100; }));
  }
  stop = true;
  ticks.join();
  daemon.close();
  EXPECT_GE(host.routed_total.load(), 300u);
}

}  // namespace
