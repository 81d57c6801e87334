// The concurrent core under ThreadSanitizer: producers on several threads
// queue telegrams, log lines and client messages while the main loop
// routes into real daemon workers, the tick timers run housekeeping and a
// rebuild replaces the unit table. Every telegram must arrive exactly once
// at every daemon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/client_messages.h"
#include "foundation/countdowns.h"
#include "foundation/log.h"
#include "foundation/platform.h"
#include "server/clients.h"
#include "server/daemon_list.h"
#include "server/main_loop.h"
#include "server/message_hook.h"
#include "server/routing.h"
#include "server/server_host.h"
#include "server/server_ticks.h"
#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_for.h"

namespace {

class CountingDaemon : public CQuorvan_DAEMOND {
 public:
  CountingDaemon() : CQuorvan_DAEMOND(Server_Host(), FROM_SVR) { m_cycle_ms = 1; }
  void Thread_OnNetvar(TelegramRecord t) override {
    if (t.cmd == CMD_WRITE) received.fetch_add(1);
  }
  std::atomic<int> received{0};
};

class CountingClients : public CClientSink {
 public:
  int send_msg(int32_t typ, int32_t, const void*, int32_t) override {
    if (typ == netmsg::NetVar) netvars.fetch_add(1);
    if (typ == netmsg::Trace_Svr_Text) traces.fetch_add(1);
    return 1;
  }
  std::atomic<int> netvars{0};
  std::atomic<int> traces{0};
};

std::atomic<int> g_dispatched{0};
void count_message(int32_t, int32_t, uint8_t*, int32_t) { g_dispatched.fetch_add(1); }

EibUnit make_unit(const char* name, int sub) {
  EibUnit u;
  EibUnit_Clear(u);
  EibUnit_Set_Name(u, name);
  u.Addr_Write[0] = 1;
  u.Addr_Write[1] = 1;
  u.Addr_Write[2] = static_cast<uint8_t>(sub);
  u.Eis_Typ = 5;
  u.Response_Countdown = 200;
  return u;
}

// The telegram a producer queues as its i-th.
TelegramRecord produced(int i) {
  TelegramRecord t;
  Netvar_Init(t, CMD_WRITE);
  Netvar_Set_Address3(t, 1, 1, 1 + (i % 2));
  t.eis_typ = 5;
  t.data[1] = static_cast<uint8_t>(i);
  return t;
}

// Counting daemons in every place of the list, counting clients and the
// message handler, for the length of a test.
struct CountingServerCore {
  explicit CountingServerCore(const char* name, bool sleep_without_limit) {
    std::array<CQuorvan_DAEMOND*, DAEMON_COUNT> list{};
    for (int i = 0; i < DAEMON_COUNT; ++i) {
      daemons.emplace_back(new CountingDaemon);
      // Without cycle work of its own a worker sleeps until work comes.
      if (sleep_without_limit) daemons.back()->Set_Class_Hooks(Daemon_Class_Hooks<CountingDaemon>());
      daemons.back()->open(1, 1, name);
      list[i] = daemons.back().get();
    }
    Install_Daemons(list);
    Set_Clients(&clients);
    Set_Client_Message_Handler(&count_message);
    g_settings.m_eib_units.Replace({make_unit("a", 1), make_unit("b", 2)});
  }
  ~CountingServerCore() {
    for (auto& d : daemons) d->close();
    Install_Daemons({});
    Daemon_List.clear();
    Set_Clients(nullptr);
    Set_Client_Message_Handler(nullptr);
    g_settings.m_eib_units.Clear();
  }
  int slowest() const {
    int m = INT32_MAX;
    for (auto& d : daemons) m = std::min(m, d->received.load());
    return m;
  }
  std::vector<std::unique_ptr<CountingDaemon>> daemons;
  CountingClients clients;
};

TEST(CoreConcurrencyTest, EveryTelegramReachesEveryDaemonOnce) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  constexpr int kTotal = kProducers * kPerProducer;

  CountingServerCore core("TSAN", false);
  CountingClients& clients = core.clients;
  log_set_trace_sink(&Trace_Svr_Message);
  Trace_Svr_Countdown = 600;

  std::atomic<bool> producing{true};
  std::atomic<int> producers_done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, &producers_done] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Stay well below the drop limits: this test counts every telegram.
        while (SendNetvar_Queue_Size() > 1000) usleep(100);
        SendNetvar_Intern(produced(i), FROM_QVN);
        if (i % 100 == 0) log_printf("producer %d at %d\n", p, i);
        if (i % 300 == 0) on_data_read_server_intern(4, 0, {}, p + 1);
      }
      producers_done.fetch_add(1);
    });
  }
  // A re-initialisation's rebuild of the unit table, now and then.
  threads.emplace_back([&producing] {
    while (producing.load()) {
      g_settings.m_eib_units.Replace({make_unit("a", 1), make_unit("b", 2)});
      usleep(2000);
    }
  });
  g_rt_timer.start(&OnTimer_10ms_Tick, &OnTimer_100ms_Tick);

  // The main loop, held back while the daemons' workers lag far behind.
  auto slowest = [&] { return core.slowest(); };
  // Every routed telegram reaches the clients once, so their count is what
  // the passes have routed so far.
  while (producers_done.load() < kProducers || SendNetvar_Queue_Size() > 0) {
    if (clients.netvars.load() - slowest() > 2000) {
      usleep(500);
      continue;
    }
    const std::size_t before = SendNetvar_Queue_Size();
    Main_Loop_Pass();
    if (before == 0) usleep(200);
  }
  EXPECT_TRUE(WaitFor([&] { return slowest() >= kTotal; }, std::chrono::seconds(60)));
  producing = false;
  for (auto& t : threads) t.join();
  while (!Main_Queues_Idle() || Trace_Svr_Queue_Size() > 0) Main_Loop_Pass();
  g_rt_timer.stop();

  for (auto& d : core.daemons) EXPECT_EQ(d->received.load(), kTotal);
  EXPECT_EQ(clients.netvars.load(), kTotal);
  EXPECT_GT(clients.traces.load(), 0);
  EXPECT_EQ(g_dispatched.load(), kProducers * (kPerProducer / 300));

  log_set_trace_sink(nullptr);
  Trace_Svr_Countdown = 0;
}

// Producers that overrun the telegram queue lose only what does not fit,
// and the loss is said once with its count: the queue's whole content is
// routed afterwards.
TEST(CoreConcurrencyTest, AFloodLosesOnlyItsExcessAndSaysHowMuch) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 3000;
  constexpr int kTotal = kProducers * kPerProducer;
  static_assert(kTotal > static_cast<int>(kTelegramQueueLimit), "the flood must overrun the queue");
  Clear_Main_Queues();
  CountingServerCore core("FLOOD", false);
  LogCapture log;

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([] {
      for (int i = 0; i < kPerProducer; ++i) SendNetvar_Intern(produced(i), FROM_QVN);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(SendNetvar_Queue_Size(), kTelegramQueueLimit);
  while (!Main_Queues_Idle()) Main_Loop_Pass();
  EXPECT_EQ(core.clients.netvars.load(), static_cast<int>(kTelegramQueueLimit));
  EXPECT_EQ(log.Count("SendNetvar_Intern - buffer overflow, " + std::to_string(kTotal - kTelegramQueueLimit) +
                      " telegrams of the clients dropped"),
            1);
  EXPECT_EQ(log.Count("SendNetvar_Intern - buffer overflow"), 1);
}

// Doors write on several threads while the main loop routes and the stop
// shuts the doors, routes what was queued and holds the queue: every write
// the entrance took reaches every daemon once, and every other was refused.
TEST(CoreConcurrencyTest, EveryWriteAroundTheShutOfTheDoorsIsRoutedOrRefused) {
  constexpr int kDoors = 4;
  Clear_Main_Queues();
  CountingServerCore core("DOORS", true);
  std::atomic<int> taken{0};
  std::atomic<int> refused{0};
  std::atomic<bool> stop_loop{false};
  std::thread loop([&] {
    while (!stop_loop.load()) Main_Loop_Pass();
  });
  std::vector<std::thread> doors;
  for (int d = 0; d < kDoors; ++d) {
    doors.emplace_back([&, d] {
      // Each door until it is refused 50 times, at most 1000 taken: the
      // daemons' queues hold them all.
      int mine = 0, no = 0;
      for (int i = 0; no < 50 && mine < 1000; ++i) {
        while (SendNetvar_Queue_Size() > 500) usleep(100);
        if (SendNetvar_Written(produced(i), TelegramWriter{FROM_WEBAPP, d + 1})) {
          ++mine;
          taken.fetch_add(1);
        } else {
          ++no;
          refused.fetch_add(1);
        }
      }
    });
  }
  ASSERT_TRUE(WaitFor([&] { return taken.load() > 600; }));
  Shut_Doors();
  for (auto& t : doors) t.join();
  Route_Queued_Telegrams();
  stop_loop = true;
  loop.join();
  EXPECT_EQ(SendNetvar_Queue_Size(), 0u);
  ASSERT_TRUE(WaitFor([&] { return core.slowest() == taken.load(); }));
  EXPECT_GT(refused.load(), 0);
  Clear_Main_Queues();
}

// Flushes asked for on several threads run on the flush thread, one at a
// time: requests that come while a flush runs are served by one more flush
// after it, and a request made while none runs gets a flush of its own.
// The fake flush is held until the test lets it end, so the requests are
// sure to meet a running flush.
TEST(CoreConcurrencyTest, FlushRequestsFromManyThreads) {
  struct HeldPlatform : CPlatform {
    void Sync_Fs() override {
      if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
      entered.fetch_add(1);
      {
        std::unique_lock<std::mutex> lock(m);
        released.wait(lock, [this] { return open; });
      }
      flushes.fetch_add(1);
      running.fetch_sub(1);
    }
    void Release() {
      {
        std::lock_guard<std::mutex> lock(m);
        open = true;
      }
      released.notify_all();
    }
    std::atomic<int> running{0}, overlaps{0}, flushes{0}, entered{0};
    std::mutex m;
    std::condition_variable released;
    bool open = false;
  } platform;
  Set_Platform(&platform);
  {
    CFsSync sync;
    sync.Request();
    ASSERT_TRUE(WaitFor([&] { return platform.entered.load() == 1; }));
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&sync] {
        for (int i = 0; i < 50; ++i) sync.Request();
      });
    }
    for (auto& t : threads) t.join();
    platform.Release();
    ASSERT_TRUE(sync.Wait_Idle(20000));
    const uint64_t done = sync.Done();
    EXPECT_EQ(done, static_cast<uint64_t>(platform.flushes.load()));
    EXPECT_GE(done, 1u);
    EXPECT_EQ(done, 2u);  // the held one, and one for all that came meanwhile
    sync.Request();
    ASSERT_TRUE(sync.Wait_Idle(20000));
    EXPECT_EQ(sync.Done(), done + 1);
    EXPECT_EQ(platform.overlaps.load(), 0);
  }
  Set_Platform(nullptr);
}

// The main loop sleeps while its queues are empty and wakes for every
// telegram and message queued from any thread; the daemons it routes to
// sleep between telegrams too. With the loop's idle wait unlimited, a lost
// wake-up anywhere would leave work queued and the counts short.
TEST(CoreConcurrencyTest, SleepingMainLoopAndWorkersMissNoWakeUp) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 400;
  constexpr int kTotal = kProducers * kPerProducer;
  g_dispatched = 0;

  CountingServerCore core("SLEEPY", true);

  std::thread loop([] { Main_Loop(-1); });
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p] {
      for (int i = 0; i < kPerProducer; ++i) {
        SendNetvar_Intern(produced(i), FROM_QVN);
        if (i % 20 == 0) on_data_read_server_intern(4, 0, {}, p + 1);
        // Now and then the loop and the workers run dry and go to sleep.
        if (i % 7 == 0) usleep(300 + 100 * p);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto all_there = [&] {
    return core.slowest() == kTotal && core.clients.netvars.load() == kTotal &&
           g_dispatched.load() == kProducers * (kPerProducer / 20);
  };
  for (int i = 0; i < 4000 && !all_there(); ++i) usleep(5000);
  EXPECT_TRUE(all_there());
  Main_Loop_Exit(0);
  loop.join();
}

}  // namespace
