// The main loop's queues: per-pass limits, the overflow limits, the trace
// filter and the hand-over of client messages to the dispatcher.
#include "foundation/client_messages.h"
#include "server/main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "server/dispatcher.h"
#include "server/fifo.h"
#include "server/message_hook.h"
#include "tests/server/server_fixture.h"
#include "tests/support/wait_for.h"

namespace {

struct Dispatched {
  int32_t typ, len, sock;
  std::vector<uint8_t> data;
  bool had_data;
};
std::vector<Dispatched> g_dispatched;

void record_message(int32_t typ, int32_t len, uint8_t* data, int32_t sock) {
  Dispatched d{typ, len, sock, {}, data != nullptr};
  if (data) d.data.assign(data, data + len);
  g_dispatched.push_back(d);
}

class MainLoopTest : public ::testing::Test, public qvtest::ServerCoreTest {
 protected:
  MainLoopTest() {
    g_dispatched.clear();
    Set_Client_Message_Handler(&record_message);
  }
  ~MainLoopTest() override { Set_Client_Message_Handler(nullptr); }

  int RoutedToEibd() {
    int n = 0;
    for (const qvtest::Event& e : qvtest::Events().Take()) n += e.what == "netvar" && e.daemon == DAEMON_EIBD;
    return n;
  }
};

TEST_F(MainLoopTest, TelegramsPassTwentyAtATime) {
  for (int i = 0; i < 25; ++i) SendNetvar_Intern(Tgm(CMD_WRITE, 1, 1, 1), FROM_LOGIC);
  EXPECT_FALSE(Main_Queues_Idle());
  Main_Loop_Pass();
  EXPECT_EQ(RoutedToEibd(), 20);
  Main_Loop_Pass();
  EXPECT_EQ(RoutedToEibd(), 5);
  EXPECT_TRUE(Main_Queues_Idle());
}

// A writer that floods the full queue keeps only its share: the oldest of
// its own go for the telegrams of others, which are routed in their turn,
// and the loss is said once, by the main loop, with the writer named.
TEST_F(MainLoopTest, AFloodFillsOnlyItsShareOfTheTelegramQueue) {
  for (std::size_t i = 0; i < kTelegramQueueLimit + 10; ++i) SendNetvar_Intern(Tgm(CMD_WRITE, 1, 1, 1), FROM_WEBAPP, 5);
  for (int i = 0; i < 3; ++i) SendNetvar_Intern(Tgm(CMD_WRITE, 2, 2, 2), FROM_LOGIC);
  EXPECT_EQ(SendNetvar_Queue_Size(), kTelegramQueueLimit);
  EXPECT_EQ(log.Count("buffer overflow"), 0);  // said by the main loop, not by every producer
  Main_Loop_Pass();
  EXPECT_EQ(RoutedToEibd(), 20);
  EXPECT_EQ(log.Count("SendNetvar_Intern - buffer overflow, 13 telegrams of WEBAPP connection 5 dropped\n"), 1);
  int flood = 0, logic = 0;
  while (!Main_Queues_Idle()) {
    Main_Loop_Pass();
    for (const qvtest::Event& e : qvtest::Events().Take())
      if (e.what == "netvar" && e.daemon == DAEMON_EIBD) ++(e.tgm.dst_addr[0] == 2 ? logic : flood);
  }
  EXPECT_EQ(logic, 3);
  EXPECT_EQ(flood, static_cast<int>(kTelegramQueueLimit) - 3 - 20);
  EXPECT_EQ(log.Count("buffer overflow"), 1);
}

TEST_F(MainLoopTest, ClientMessagesGoToTheDispatcherTenAtATime) {
  on_data_read_server_intern(106, 0, {}, 5);
  on_data_read_server_intern(1, 3, {1, 2, 3}, 6);
  for (int i = 0; i < 10; ++i) on_data_read_server_intern(4, 0, {}, 7);
  Main_Loop_Pass();
  ASSERT_EQ(g_dispatched.size(), 10u);
  EXPECT_EQ(g_dispatched[0].typ, 106);
  EXPECT_FALSE(g_dispatched[0].had_data);
  EXPECT_EQ(g_dispatched[1].sock, 6);
  EXPECT_EQ(g_dispatched[1].data, (std::vector<uint8_t>{1, 2, 3}));
  Main_Loop_Pass();
  EXPECT_EQ(g_dispatched.size(), 12u);
}

// A panel's write enters routing by the queue every write takes, behind the
// writes a web user queued before it to the same address, and is still
// routed in the pass that dispatched it, before the panel's next message:
// its request for the values finds its own. Before, the dispatcher routed
// it at once, ahead of the user's older writes, and the bus ended on one
// of those.
TEST_F(MainLoopTest, APanelsWriteGoesBehindWhatWasQueuedAndInThePassThatDispatchedIt) {
  Set_Client_Message_Handler(&Network_Msg);
  Dispatcher_Install(nullptr);
  g_settings.m_eib_units.Replace({Unit("u", 1, 2, 3, EIS_1)});
  for (int i = 0; i < 50; ++i) SendNetvar_Written(Tgm(CMD_WRITE, 1, 2, 3), TelegramWriter{FROM_WEBAPP, 4});
  TelegramRecord panel = Tgm(CMD_WRITE, 1, 2, 3);
  panel.data[0] = 1;
  panel.from = FROM_QVN;
  uint8_t wire[kTelegramSize];
  telegram_to_wire(panel, wire);
  on_data_read_server_intern(netmsg::NetVar, kTelegramSize, std::vector<uint8_t>(wire, wire + kTelegramSize), 9);
  on_data_read_server_intern(netmsg::ReqEibUpdate, 0, {}, 9);
  clients.Take();
  Main_Loop_Pass();
  std::vector<qvtest::ClientMsg> status;
  for (const qvtest::ClientMsg& m : clients.Take())
    if (m.typ == netmsg::NetVar && m.target == 9) status.push_back(m);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].data[10], 1);  // the value byte of the unit's status
  std::vector<qvtest::Event> to_bus;
  for (const qvtest::Event& e : qvtest::Events().Take())
    if (e.what == "netvar" && e.daemon == DAEMON_EIBD) to_bus.push_back(e);
  ASSERT_EQ(to_bus.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(to_bus[i].writer, (TelegramWriter{FROM_WEBAPP, 4})) << i;
  EXPECT_EQ(to_bus[50].writer, (TelegramWriter{FROM_QVN, 9}));
  EXPECT_EQ(to_bus[50].tgm.data[0], 1);
  EXPECT_EQ(to_bus[50].tgm.from, FROM_QVN);
  EXPECT_TRUE(Main_Queues_Idle());
}

// The main loop looks at the telegram queue before it sleeps, so what its
// own thread queues (a panel's write it dispatched, the answer to a read of
// an internal address) wakes nobody: the pass that routed it leaves no wake
// behind, which would cost the loop a second, empty pass. The loop,
// with its idle wait unlimited, still routes the answer that it queued.
TEST_F(MainLoopTest, TheLoopsOwnTelegramsNeedNoWake) {
  Set_Client_Message_Handler(&Network_Msg);
  Dispatcher_Install(nullptr);
  g_settings.m_eib_units.Replace({Unit("u", 16, 2, 3, EIS_1)});
  auto from_panel = [](uint8_t cmd) {
    TelegramRecord t = Tgm(cmd, 16, 2, 3);
    t.from = FROM_QVN;
    uint8_t wire[kTelegramSize];
    telegram_to_wire(t, wire);
    on_data_read_server_intern(netmsg::NetVar, kTelegramSize, std::vector<uint8_t>(wire, wire + kTelegramSize), 9);
  };
  from_panel(CMD_WRITE);
  Main_Thread_Wake().Consume();
  Main_Loop_Thread_Looks_Before_Sleep(true);
  Main_Loop_Pass();
  Main_Loop_Thread_Looks_Before_Sleep(false);
  EXPECT_EQ(RoutedToEibd(), 1);
  EXPECT_FALSE(Main_Thread_Wake().Consume());

  clients.Take();
  std::thread loop([] { Main_Loop(-1); });
  from_panel(CMD_READ);
  auto answered = [&] {
    for (const qvtest::ClientMsg& m : clients.Take())
      if (TelegramRecord t;
          m.typ == netmsg::NetVar && telegram_from_wire(m.data.data(), m.data.size(), t) && t.cmd == CMD_RESPONSE)
        return true;
    return false;
  };
  EXPECT_TRUE(WaitFor(answered));
  Main_Loop_Exit(0);
  loop.join();
}

TEST_F(MainLoopTest, MessageQueueOverflowAndByteCap) {
  for (std::size_t i = 0; i < kMessageQueueLimit + 1; ++i) on_data_read_server_intern(4, 0, {}, 1);
  EXPECT_EQ(Network_Msg_Queue_Size(), kMessageQueueLimit);
  Main_Loop_Pass();
  EXPECT_EQ(g_dispatched.size(), 10u);
  EXPECT_EQ(Network_Msg_Queue_Size(), kMessageQueueLimit - 10);
  EXPECT_EQ(log.Count("on_data_read_server_intern - buffer overflow, 1 messages dropped\n"), 1);
  Clear_Main_Queues();

  // Large payloads are bounded in bytes: the message that would pass the
  // cap is refused, those already queued stay.
  const std::size_t big = 4u * 1024 * 1024;
  const std::size_t fit = kMessageQueueByteCap / big;
  for (std::size_t i = 0; i < fit + 1; ++i) on_data_read_server_intern(60, static_cast<int32_t>(big), std::vector<uint8_t>(big), 1);
  EXPECT_EQ(Network_Msg_Queue_Size(), fit);
}

// Each connection's share of the queue: a reader waits for room, so one
// flooding connection never pushes the queue past its limit. A waiting
// reader sleeps until the pass that makes room, or until it is told to give
// up: each of them wakes it.
TEST_F(MainLoopTest, EachConnectionWaitsForRoomInItsShare) {
  for (std::size_t i = 0; i < kMessagesPerConnection; ++i) on_data_read_server_intern(1000, 0, {}, 3);
  on_data_read_server_intern(106, 0, {}, 4);
  EXPECT_EQ(Network_Msg_Queued_For(3), kMessagesPerConnection);
  // A reader asks whether to give up once it has found no room, then sleeps.
  auto waiting_reader = [](std::atomic<int>& asked, std::atomic<bool>& give_up, std::atomic<int>& result) {
    return std::thread([&] {
      result = Wait_Message_Share(3, kMessagesPerConnection, [&] {
        ++asked;
        return give_up.load();
      });
    });
  };
  std::atomic<int> asked{0}, result{-1};
  std::atomic<bool> give_up{false};
  std::thread ending = waiting_reader(asked, give_up, result);
  while (asked.load() == 0) std::this_thread::yield();
  give_up = true;
  Wake_Message_Share_Waiters();
  ending.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(Wait_Message_Share(4, kMessagesPerConnection, [] { return true; }));

  asked = 0;
  give_up = false;
  std::thread room = waiting_reader(asked, give_up, result);
  while (asked.load() == 0) std::this_thread::yield();
  Main_Loop_Pass();  // ten of connection 3
  room.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(Network_Msg_Queued_For(3), kMessagesPerConnection - 10);
  EXPECT_TRUE(Wait_Message_Share(3, kMessagesPerConnection, [] { return true; }));
  Main_Loop_Pass();
  EXPECT_EQ(Network_Msg_Queued_For(3), 0u);
  EXPECT_EQ(Network_Msg_Queued_For(4), 0u);
}

TEST_F(MainLoopTest, TraceLinesReachClientsOnlyWhileTheTraceRuns) {
  Trace_Svr_Message("before\n");  // trace off
  Trace_Svr_Countdown = 600;
  Trace_Svr_Message("");
  Trace_Svr_Message("a DEBUG line\n");
  for (int i = 0; i < 5; ++i) Trace_Svr_Message("line\n");
  EXPECT_EQ(Trace_Svr_Queue_Size(), 5u);
  Main_Loop_Pass();
  auto sent = clients.Take();
  ASSERT_EQ(sent.size(), 4u);  // four per pass
  EXPECT_EQ(sent[0].typ, netmsg::Trace_Svr_Text);
  EXPECT_EQ(sent[0].target, 0);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{'l', 'i', 'n', 'e', '\n', 0}));
  // Trace lines alone do not make the loop busy.
  EXPECT_TRUE(Main_Queues_Idle());
}

TEST_F(MainLoopTest, AFullTraceQueueDropsTheExcessWithoutFeedingTheTrace) {
  Trace_Svr_Countdown = 600;
  for (std::size_t i = 0; i < kTraceQueueLimit + 3; ++i) Trace_Svr_Message("line\n");
  EXPECT_EQ(Trace_Svr_Queue_Size(), kTraceQueueLimit);
  testing::internal::CaptureStdout();
  Main_Loop_Pass();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Trace_Svr_Message - buffer overflow, 3 lines dropped\n"), std::string::npos);
  EXPECT_EQ(clients.Take().size(), 4u);
  EXPECT_EQ(Trace_Svr_Queue_Size(), kTraceQueueLimit - 4);  // the line was not queued as a trace
}

// What a full queue refused is said at once, then at most once per
// interval, each time with what was refused since the last line.
TEST(OverflowCount, ReportsAtMostOncePerInterval) {
  COverflowCount lost;
  EXPECT_EQ(lost.Due(5000, 1000), 0u);  // nothing refused
  lost.Add();
  lost.Add();
  EXPECT_EQ(lost.Due(5000, 1000), 2u);  // the first report comes at once
  lost.Add();
  EXPECT_EQ(lost.Due(5999, 1000), 0u);
  lost.Add();
  EXPECT_EQ(lost.Due(6000, 1000), 2u);
  EXPECT_EQ(lost.Due(9000, 1000), 0u);  // nothing since
  lost.Add();
  EXPECT_EQ(lost.Due(9000, 1000), 1u);
}

}  // namespace
