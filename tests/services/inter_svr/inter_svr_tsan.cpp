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
  std::thread ticks;
  // A failed assertion returns with the tick thread still using the daemon.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join_ticks{stop, ticks};
  ticks = std::thread([&] {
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
    // Both links running, and neither about to be dropped: while one link
    // is up, a telegram for the other counts as dropped instead of going
    // out. The fast ticks drop a link now and then: a minute's tick that
    // comes between the client's connect and its first event finds a
    // connected link that has heard nothing, and drops it five ticks later,
    // after its log-in may have ended. A running link has heard from its
    // peer, so no such drop starts after it is seen here.
    const auto up = [](const CQuorvan_Inter_Svr::LinkState& l) {
      return l.state == CQuorvan_Inter_Svr::kStateRunning && l.subscriptions == 50 && l.drop_countdown == 0;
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
