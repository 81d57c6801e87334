// The engine lock under ThreadSanitizer: the daemon's worker takes queued
// telegrams and client messages while a tick thread runs the 10 ms, 100 ms
// and 1 s passes and the input refresh, and the test thread restarts the
// daemon, as the re-initialisation does (the deleted blocks write their
// files then).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/client_messages.h"
#include "foundation/eis_codec.h"
#include "logic/engine/logic_daemon.h"
#include "tests/logic/support/daemon_harness.h"

using namespace logic_test;

namespace {

TEST(LogicDaemonThreads, WorkerTicksAndRestartShareTheBlocksUnderTheEngineLock) {
  DaemonHarness d;
  d.WriteUnits(
      "[a]\nEis_Typ=1\nAddr_Write=1:0:1\n\n[b]\nEis_Typ=1\nAddr_Write=1:0:2\n\n"
      "[q]\nEis_Typ=1\nAddr_Write=1:0:3\n\n[result]\nEis_Typ=9\nAddr_Write=1:0:4\n");
  d.WriteLogic(
      "[Global]\nLogic_Realtime=2\n"
      "[Control_0]\nUseIt=1\nTyp=0\nEibUnitIn_0=a\nEibUnitIn_1=b\nEibUnitOut_0=q\nValueOutOn=1\nZykl=1\n"
      "[Control_1]\nUseIt=1\nTyp=6\nEibUnitIn_0=q\nEibUnitIn_1=#10\nEibUnitOut_0=result\n"
      // A counter that writes the counter file when the restart deletes it,
      // and the time server, which reads the clock on every 1 s pass.
      "[Control_2]\nUseIt=1\nTyp=10\nName=pulses\nEibUnitIn_0=a\n"
      "[Control_3]\nUseIt=1\nTyp=69\nEibUnitIn_0=#1\n");
  d.Host().SetDebug(true);
  d.Daemon().m_cycle_ms = 1;  // the worker drains while the ticks run
  ASSERT_EQ(d.Start(), 1);

  std::atomic<bool> stop{false};
  std::thread ticks([&] {
    int n = 0;
    while (!stop.load()) {
      d.Daemon().Thread_OnTimer_10ms();
      if (++n % 10 == 0) d.Daemon().Thread_OnTimer_100ms();
      if (n % 100 == 0) {
        d.Daemon().Thread_OnTimer_1s();
        d.Daemon().RefreshInputs();
      }
      std::this_thread::yield();
    }
  });

  const uint8_t src[3] = {1, 1, 1};
  for (int i = 0; i < 2000; ++i) {
    TelegramRecord t;
    const uint8_t dst[3] = {1, 0, static_cast<uint8_t>(1 + i % 2)};
    Netvar_From_Value(t, CMD_WRITE, dst, src, (i / 2) % 2, EIS_1);
    d.Daemon().OnNetvar(t);
    if (i % 100 == 0) {
      d.Daemon().ON_DATA_READ_SERVER(netmsg::Logic_Gui_Dbg_Enable, 0, nullptr, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // lets the worker catch up now and then
    }
    if (i == 1000) d.Start();
  }
  // The threads go on against each other a moment longer: the overlap is
  // the test, not a wait for a result (the host is read after Close).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  ticks.join();
  d.Close();
  EXPECT_FALSE(d.SentTo({1, 0, 3}).empty());
}

}  // namespace
