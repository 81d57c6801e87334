// The daemon base class: which offers its queues take, their limits and
// overflow lines, the worker's order and pause, and a worker that a close
// cannot stop in time. Also run under ThreadSanitizer.
#include "foundation/daemon.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kept_socket.h"
#include "foundation/log.h"
#include "foundation/sleep.h"
#include "foundation/sockets.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
std::atomic<std::atomic<bool>*> g_release_on_wait{nullptr};

void capture_line(const char* line) {
  if (std::strstr(line, "waiting for the previous worker") != nullptr) {
    if (std::atomic<bool>* gate = g_release_on_wait.load()) *gate = true;
  }
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  g_lines.emplace_back(line);
}

int lines_with(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return static_cast<int>(std::count_if(g_lines.begin(), g_lines.end(),
                                        [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

int line_count() {
  std::lock_guard<std::mutex> lock(g_lines_mutex);
  return static_cast<int>(g_lines.size());
}

TelegramRecord tgm(uint16_t seq) {
  TelegramRecord t{};
  t.dst_addr[0] = 1;
  t.data[0] = static_cast<uint8_t>(seq >> 8);
  t.data[1] = static_cast<uint8_t>(seq);
  return t;
}

uint16_t seq_of(const TelegramRecord& t) { return static_cast<uint16_t>(t.data[0] << 8 | t.data[1]); }

struct Msg {
  int32_t typ, len;
  bool null_data;
  std::vector<uint8_t> data;
  int32_t sock;
};

// The pause flag of this host idles the workers.
RecordingHost g_host;

class TestDaemon : public CQuorvan_DAEMOND {
 public:
  static constexpr int32_t kServed[] = {1};

  TestDaemon() : CQuorvan_DAEMOND(g_host, FROM_SVR) { m_cycle_ms = 1; }
  ClientMessageIds Served_Messages() const override { return kServed; }
  ~TestDaemon() override {
    gate = true;
    close();
  }

  void Thread_OnNetvar(TelegramRecord t) override {
    while (block_netvars && !gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(seq_of(t));
    order.push_back('t');
  }
  void Thread_ON_DATA_READ_SERVER(int32_t typ, int32_t len, const uint8_t* data, int32_t sock) override {
    std::lock_guard<std::mutex> lock(mu);
    msgs.push_back({typ, len, data == nullptr, data ? std::vector<uint8_t>(data, data + len) : std::vector<uint8_t>{},
                    sock});
    order.push_back('m');
  }
  void Thread_Init() override {
    const int now = ++active;
    int prev = max_active.load();
    while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
    }
    ++inits;
  }
  void Thread_Exit() override {
    --active;
    ++exits;
  }

  std::size_t netvar_size() {
    CCriticalSection::Guard g(m_netvar_lock);
    return m_netvar_queue.size();
  }
  std::vector<uint16_t> queued_seqs() {
    CCriticalSection::Guard g(m_netvar_lock);
    std::vector<uint16_t> v;
    m_netvar_queue.for_each([&](const TelegramRecord& t, TelegramWriter) { v.push_back(seq_of(t)); });
    return v;
  }
  std::vector<int32_t> queued_msg_types() {
    CCriticalSection::Guard g(m_msg_lock);
    std::vector<int32_t> v;
    for (const Network_Msg_Item& m : m_msg_queue) v.push_back(m.typ);
    return v;
  }
  std::size_t queued_bytes() {
    CCriticalSection::Guard g(m_msg_lock);
    return m_msg_bytes;
  }
  std::size_t handled() {
    std::lock_guard<std::mutex> lock(mu);
    return seen.size() + msgs.size();
  }

  std::atomic<bool> block_netvars{false};
  std::atomic<bool> gate{false};
  std::atomic<int> active{0}, max_active{0}, inits{0}, exits{0};
  std::mutex mu;
  std::vector<uint16_t> seen;
  std::vector<Msg> msgs;
  std::string order;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_host.pause = false;
    g_host.stopping = false;
    CQuorvan_DAEMOND::Set_Unit_Count(0);
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    log_set_trace_sink(capture_line);
  }
  void TearDown() override {
    log_set_trace_sink(nullptr);
    g_release_on_wait = nullptr;
    g_host.pause = false;
    g_host.stopping = false;
    g_host.system_clock = false;
    g_host.stop_send_deadline = 0;
    CQuorvan_DAEMOND::Set_Unit_Count(0);
  }
};

}  // namespace

TEST_F(DaemonTest, QueuesTakeOnlyWhatTheFlagsAllow) {
  struct Case {
    const char* name;
    bool opened;
    uint8_t want_netvars, want_server_data;
    std::size_t netvars, msgs;
  } cases[] = {
      {"closed", false, 1, 1, 0, 0},
      {"no telegrams wanted", true, 0, 1, 0, 1},
      {"no messages wanted", true, 1, 0, 1, 0},
      {"both", true, 1, 1, 1, 1},
  };
  g_host.pause = true;  // the worker idles, so the queues can be inspected
  for (const Case& c : cases) {
    TestDaemon d;
    if (c.opened) {
      ASSERT_EQ(d.open(c.want_netvars, c.want_server_data, "TEST"), 1);
    }
    d.OnNetvar(tgm(1));
    const uint8_t payload[] = {1, 2, 3};
    d.ON_DATA_READ_SERVER(7, 3, payload, 5);
    EXPECT_EQ(d.netvar_size(), c.netvars) << c.name;
    EXPECT_EQ(d.queued_msg_types().size(), c.msgs) << c.name;
  }
}

// A full telegram queue: the writer that holds the most gives up its oldest,
// so a flood keeps only its share and another writer's telegram stays; the
// drop is said at once with the writer named, later ones a minute after.
TEST_F(DaemonTest, AFullTelegramQueueMakesTheWriterWithTheMostGiveUpItsOldest) {
  const TelegramWriter flood{FROM_WEBAPP, 3};
  const TelegramWriter panel{FROM_QVN, 9};
  struct Case {
    std::size_t units, flooded;
    int dropped;  // of the flood's, the oldest first
  } cases[] = {
      {0, 4999, 0}, {0, 5000, 1}, {0, 5100, 101}, {5000, 5000, 1}, {6000, 6499, 0}, {6000, 6500, 1},
  };
  g_host.pause = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.units) + " units, " + std::to_string(c.flooded) + " flooded");
    CQuorvan_DAEMOND::Set_Unit_Count(c.units);
    {
      std::lock_guard<std::mutex> lock(g_lines_mutex);
      g_lines.clear();
    }
    TestDaemon d;
    d.open(1, 0, "OVF");
    const int before = lines_with("DAEMOND::OnNetvar - OVF - buffer overflow");
    for (std::size_t i = 0; i < c.flooded; ++i) d.OnNetvar(tgm(static_cast<uint16_t>(i)), flood);
    d.OnNetvar(tgm(65535), panel);
    const auto q = d.queued_seqs();
    EXPECT_EQ(q.size(), c.flooded + 1 - static_cast<std::size_t>(c.dropped));
    EXPECT_EQ(q.front(), c.dropped);  // the flood's oldest went
    EXPECT_EQ(std::count(q.begin(), q.end(), 65535), 1);
    // The first drop is said at once; the rest wait for the next minute.
    EXPECT_EQ(lines_with("DAEMOND::OnNetvar - OVF - buffer overflow") - before, c.dropped > 0 ? 1 : 0);
    if (c.dropped > 0) {
      EXPECT_EQ(lines_with("DAEMOND::OnNetvar - OVF - buffer overflow, 1 telegrams of WEBAPP connection 3 dropped\n"),
                lines_with("DAEMOND::OnNetvar - OVF - buffer overflow"));
    }
    // The close says the rest, whatever the minute.
    d.close();
    EXPECT_EQ(lines_with("DAEMOND::OnNetvar - OVF - buffer overflow"), c.dropped > 1 ? 2 : c.dropped);
    if (c.dropped > 1) {
      EXPECT_EQ(lines_with("DAEMOND::OnNetvar - OVF - buffer overflow, " + std::to_string(c.dropped - 1) +
                           " telegrams of WEBAPP connection 3 dropped\n"),
                1);
    }
  }
}

// What a full queue drops takes nothing out of order: the worker gets the
// telegrams that stay in the order routing gave them.
TEST_F(DaemonTest, TheWorkerTakesTelegramsInTheOrderTheyCame) {
  TestDaemon d;
  g_host.pause = true;
  ASSERT_EQ(d.open(1, 0, "ORDER"), 1);
  CQuorvan_DAEMOND::Set_Unit_Count(0);
  for (uint16_t i = 0; i < 4999; ++i) d.OnNetvar(tgm(i), TelegramWriter{FROM_WEBAPP, 1});
  d.OnNetvar(tgm(60000), TelegramWriter{FROM_QVN, 2});
  d.OnNetvar(tgm(60001));
  d.OnNetvar(tgm(60002), TelegramWriter{FROM_QVN, 2});
  g_host.pause = false;
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 5000; }));
  std::lock_guard<std::mutex> lock(d.mu);
  std::vector<uint16_t> expected;
  for (uint16_t i = 2; i < 4999; ++i) expected.push_back(i);
  expected.insert(expected.end(), {60000, 60001, 60002});
  EXPECT_EQ(d.seen, expected);
}

TEST_F(DaemonTest, MessageQueueDropsTheOldestByCountAndBytes) {
  g_host.pause = true;
  {
    // 1001 queued: one more leaves the 500 newest old ones and the new one.
    TestDaemon d;
    d.open(0, 1, "MSG");
    for (int i = 0; i < 1001; ++i) d.ON_DATA_READ_SERVER(i, 0, nullptr, 0);
    EXPECT_EQ(lines_with("BUFFER OVERFLOW"), 0);
    d.ON_DATA_READ_SERVER(5000, 0, nullptr, 0);
    const auto q = d.queued_msg_types();
    ASSERT_EQ(q.size(), 501u);
    EXPECT_EQ(q.front(), 501);
    EXPECT_EQ(q[499], 1000);
    EXPECT_EQ(q.back(), 5000);
    EXPECT_EQ(lines_with("DAEMOND::ON_DATA_READ_SERVER: MSG, BUFFER OVERFLOW\n"), 1);
  }
  {
    // Large payloads: the byte bound drops the oldest before the count does.
    TestDaemon d;
    d.open(0, 1, "BIG");
    const std::vector<uint8_t> big(3u * 1024u * 1024u, 0xaa);
    for (int i = 0; i < 3; ++i) d.ON_DATA_READ_SERVER(i, static_cast<int32_t>(big.size()), big.data(), 0);
    const auto q = d.queued_msg_types();
    EXPECT_EQ(q, (std::vector<int32_t>{1, 2}));
    EXPECT_LE(d.queued_bytes(), CQuorvan_DAEMOND::kMsgQueueMaxBytes);
    EXPECT_EQ(lines_with("DAEMOND::ON_DATA_READ_SERVER: BIG, BUFFER OVERFLOW\n"), 1);
  }
}

TEST_F(DaemonTest, WorkerHandlesTelegramsThenMessagesWithOwnCopies) {
  TestDaemon d;
  g_host.pause = true;
  ASSERT_EQ(d.open(1, 1, "ORDER"), 1);
  uint8_t payload[] = {9, 8, 7};
  d.ON_DATA_READ_SERVER(100, 3, payload, 42);
  payload[0] = 0;  // the caller keeps its buffer; the queue has its own copy
  d.ON_DATA_READ_SERVER(101, 0, payload, 43);  // len 0: no data
  d.ON_DATA_READ_SERVER(102, 5, nullptr, 44);  // no data: handled as len 0
  d.OnNetvar(tgm(1));
  d.OnNetvar(tgm(2));
  // While paused nothing is handled: a time that passes without a reaction,
  // the one sleep of this test that is not a wait for an event.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(d.handled(), 0u);
  g_host.pause = false;
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 5; }));

  std::lock_guard<std::mutex> lock(d.mu);
  EXPECT_EQ(d.order, "ttmmm");
  EXPECT_EQ(d.seen, (std::vector<uint16_t>{1, 2}));
  ASSERT_EQ(d.msgs.size(), 3u);
  EXPECT_EQ(d.msgs[0].data, (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_EQ(d.msgs[0].sock, 42);
  for (int i : {1, 2}) {
    EXPECT_TRUE(d.msgs[i].null_data) << i;
    EXPECT_EQ(d.msgs[i].len, 0) << i;
  }
}

// A bus link's worker ends its cycle pause when a telegram is queued, and a
// close does not wait for the pause either; other daemons sleep it out.
TEST_F(DaemonTest, WakingWorkerTakesATelegramBeforeItsPauseEnds) {
  class WakingDaemon : public TestDaemon {
   public:
    WakingDaemon() {
      m_cycle_ms = 60000;
      m_wake_on_netvar = true;
    }
    void Thread_Cycle() override {
      pausing = true;
      TestDaemon::Thread_Cycle();
    }
    std::atomic<bool> pausing{false};
  };
  WakingDaemon d;
  ASSERT_EQ(d.open(1, 0, "WAKE"), 1);
  ASSERT_TRUE(WaitFor([&] { return d.pausing.load(); }));  // the worker goes into its pause
  d.OnNetvar(tgm(7));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 1; }));
  EXPECT_EQ(d.close(), 1);
  EXPECT_EQ(d.m_thread_running.load(), 0);
  EXPECT_EQ(lines_with("still busy"), 0);
}

// Of the client messages dropped only those the daemon serves are counted:
// the others, offered to every daemon that takes messages, were never its.
TEST_F(DaemonTest, CloseHandsTheDaemonItsTelegramsDropsItsMessagesAndNeverOpenedCloseIsSilent) {
  {
    TestDaemon never;
    EXPECT_EQ(never.close(), 1);
    EXPECT_EQ(line_count(), 0);
  }
  TestDaemon d;
  g_host.pause = true;
  d.open(1, 1, "CLS");
  d.OnNetvar(tgm(1));
  d.ON_DATA_READ_SERVER(1, 0, nullptr, 0);
  for (int32_t other = 2; other < 6; ++other) d.ON_DATA_READ_SERVER(other, 0, nullptr, 0);
  EXPECT_EQ(d.close(), 1);
  EXPECT_EQ(d.m_thread_running.load(), 0);
  EXPECT_EQ(d.netvar_size(), 0u);
  EXPECT_TRUE(d.queued_msg_types().empty());
  EXPECT_EQ(d.order, "t");
  EXPECT_EQ(lines_with("DAEMOND::close - CLS - 1 client messages not handled: the worker ended before it took them\n"),
            1);
  // Closed, it takes none.
  d.OnNetvar(tgm(9));
  EXPECT_EQ(d.netvar_size(), 0u);
  EXPECT_EQ(lines_with("CLS::open\n"), 1);
  EXPECT_EQ(lines_with("CLS::close\n"), 1);
  g_host.pause = false;
  // Reopened, the daemon gets a fresh worker.
  d.open(1, 1, "CLS");
  d.OnNetvar(tgm(2));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 2; }));
  EXPECT_EQ(d.seen, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(d.inits.load(), 2);
  EXPECT_EQ(d.exits.load(), 1);
}

namespace {

std::vector<uint16_t> seqs(uint16_t from, uint16_t to) {
  std::vector<uint16_t> v;
  for (uint16_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Its first telegram keeps the worker busy until the gate opens or the
// moment set in release_at has come.
class BusyDaemon : public TestDaemon {
 public:
  using Clock = std::chrono::steady_clock;
  // The worker calls the override below: it is stopped before this part goes.
  ~BusyDaemon() override {
    gate = true;
    close();
  }
  void Thread_OnNetvar(TelegramRecord t) override {
    if (seq_of(t) == 1) {
      in_handler = true;
      while (!gate.load()) {
        const Clock::rep at = release_at.load();
        if (at != 0 && Clock::now().time_since_epoch().count() >= at) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    TestDaemon::Thread_OnNetvar(t);
  }
  std::atomic<bool> in_handler{false};
  std::atomic<Clock::rep> release_at{0};
};

}  // namespace

// A re-initialisation and the stop route what is queued and set the pause
// at once: the daemon's worker, idle in the pause, handles every telegram
// routing gave it before it stops, in their order and each once.
TEST_F(DaemonTest, TelegramsRoutedRightBeforeThePauseAreEachHandledOnce) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "re-initialisation");
    TestDaemon d;
    ASSERT_EQ(d.open(1, 0, "PULSE"), 1);
    for (uint16_t i = 1; i <= 20; ++i) d.OnNetvar(tgm(i));
    // The worker idles in the pause before it could take the rest.
    const uint64_t seen_before = g_host.pause_seen.load();
    g_host.pause = true;
    ASSERT_TRUE(WaitFor([&] { return g_host.pause_seen.load() > seen_before; }));
    for (uint16_t i = 21; i <= 60; ++i) d.OnNetvar(tgm(i));
    g_host.stopping = stop;
    EXPECT_EQ(d.close(), 1);
    std::vector<uint16_t> seen;
    {
      std::lock_guard<std::mutex> lock(d.mu);
      seen = d.seen;
    }
    EXPECT_EQ(seen, seqs(1, 60));
    if (!stop) {
      // The start after the pause goes on from there.
      ASSERT_EQ(d.open(1, 0, "PULSE"), 1);
      g_host.pause = false;
      d.OnNetvar(tgm(61));
      ASSERT_TRUE(WaitFor([&] { return d.handled() == 61; }));
      std::lock_guard<std::mutex> lock(d.mu);
      EXPECT_EQ(d.seen, seqs(1, 61));
    }
    g_host.pause = false;
    g_host.stopping = false;
  }
}

// A worker still busy in a handler when its close has waited its time: a
// re-initialisation keeps what waits for the next worker; the stop gives
// it the stop's bound, handles what is left itself once the worker has
// ended, or says what it could not handle and fails.
TEST_F(DaemonTest, AWorkerBusyPastTheClosesWaitHandsItsQueueOver) {
  using Clock = std::chrono::steady_clock;
  RecordingHost& host = g_host;
  host.system_clock = true;
  const auto queue_behind_a_busy_handler = [&](BusyDaemon& d, const char* name) {
    host.pause = false;
    ASSERT_EQ(d.open(1, 0, name), 1);
    d.OnNetvar(tgm(1));
    ASSERT_TRUE(WaitFor([&] { return d.in_handler.load(); }));
    for (uint16_t i = 2; i <= 5; ++i) d.OnNetvar(tgm(i));
    host.pause = true;
  };
  const auto seen = [](BusyDaemon& d) {
    std::lock_guard<std::mutex> lock(d.mu);
    return d.seen;
  };

  {
    // Re-initialisation: kept, and handled by the next worker once.
    BusyDaemon d;
    queue_behind_a_busy_handler(d, "KEEP");
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(lines_with("DAEMOND::stop_thread - KEEP - worker still busy after 2000 ms"), 1);
    EXPECT_EQ(d.netvar_size(), 4u);
    g_release_on_wait = &d.gate;
    ASSERT_EQ(d.open(1, 0, "KEEP"), 1);
    g_release_on_wait = nullptr;
    host.pause = false;
    ASSERT_TRUE(WaitFor([&] { return d.handled() == 5; }));
    EXPECT_EQ(seen(d), seqs(1, 5));
    EXPECT_EQ(d.max_active.load(), 1);
  }
  {
    // Kept by a re-initialisation whose start never came: the stop's close
    // handles it once the late worker has ended.
    BusyDaemon d;
    queue_behind_a_busy_handler(d, "LEFT");
    EXPECT_EQ(d.close(), 1);
    d.gate = true;
    ASSERT_TRUE(WaitFor([&] { return d.m_thread_running.load() == 0; }));
    EXPECT_EQ(seen(d), seqs(1, 1));
    host.stopping = true;
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(seen(d), seqs(1, 5));
    host.stopping = false;
  }
  {
    // The stop: the handler ends after the close's usual wait, within the
    // stop's bound, and the worker takes the rest before it ends.
    BusyDaemon d;
    queue_behind_a_busy_handler(d, "BOUND");
    const Clock::time_point release = Clock::now() + std::chrono::milliseconds(CQuorvan_DAEMOND::kStopWaitMs + 300);
    d.release_at = release.time_since_epoch().count();
    host.stop_send_deadline = host.Clock().MonotonicMs() + CQuorvan_DAEMOND::kStopSendMs;
    host.stopping = true;
    EXPECT_EQ(d.close(), 1);
    EXPECT_EQ(seen(d), seqs(1, 5));
    EXPECT_EQ(lines_with("BOUND - worker still busy"), 0);
    host.stopping = false;
  }
  {
    // The stop's bound is spent: the close counts what the worker could
    // not take, which it then never handles.
    BusyDaemon d;
    queue_behind_a_busy_handler(d, "SPENT");
    host.stop_send_deadline = host.Clock().MonotonicMs();
    host.stopping = true;
    EXPECT_EQ(d.close(), 0);
    EXPECT_EQ(lines_with("DAEMOND::close - SPENT - 4 routed telegrams lost: the worker is still busy\n"), 1);
    d.gate = true;
    ASSERT_TRUE(WaitFor([&] { return d.m_thread_running.load() == 0; }));
    EXPECT_EQ(seen(d), seqs(1, 1));
    host.stopping = false;
  }
}

namespace {

// Holds a bound UDP socket, which it hands back at every close, and
// something for its next run, which it cannot keep at the stop.
class HoldingDaemon : public TestDaemon {
 public:
  HoldingDaemon() { Keep_Across_Close(kept); }
  ~HoldingDaemon() override { close(); }
  void Close_Own() override {
    own_after_worker = m_thread_running.load() == 0;
    const int fd = qv::net_udp_socket(nullptr, 0, false, nullptr);
    kept.Put(fd, {qv::KeptSocket::Kind::kUdp, 0}, true, 0);
  }
  bool Held_At_Stop() override {
    ++held_asked;
    return false;
  }
  using CQuorvan_DAEMOND::First_Start;
  using CQuorvan_DAEMOND::Stay_Closed;

  qv::KeptSocket kept{"HOLD"};
  bool own_after_worker = false;
  int held_asked = 0;
};

}  // namespace

// The kind the server told decides what a close does with what the daemon
// holds, whether the host's stop flag is up or not; a host that tells
// nothing stops with its flag. What the daemon handed back is kept for the
// start that follows, closed at the stop, and given up, said, by a start
// that leaves the daemon closed.
TEST_F(DaemonTest, TheToldKindDecidesWhatTheCloseDoesWithWhatTheDaemonHeld) {
  struct Row {
    const char* what;
    int told;  // a CloseKind, or -1: nothing told
    bool stopping;
    bool stop;
  };
  const Row rows[] = {
      {"a restart nobody told of", -1, false, false},
      {"a re-initialisation", static_cast<int>(CloseKind::kReinit), false, false},
      {"a module's restart", static_cast<int>(CloseKind::kRestart), false, false},
      {"the stop, told before the host's flag is up", static_cast<int>(CloseKind::kStop), false, true},
      {"the stop of a host that tells nothing", -1, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HoldingDaemon d;
    EXPECT_TRUE(d.First_Start());
    ASSERT_EQ(d.open(1, 0, "HOLD"), 1);
    EXPECT_FALSE(d.First_Start());
    if (r.told >= 0) d.Tell_Close(static_cast<CloseKind>(r.told));
    g_host.stopping = r.stopping;
    EXPECT_EQ(d.close(), r.stop ? 0 : 1);
    g_host.stopping = false;
    EXPECT_TRUE(d.own_after_worker);
    EXPECT_EQ(d.held_asked, r.stop ? 1 : 0);
    EXPECT_EQ(d.kept.Holding(), !r.stop);
    // The close the start begins with is the same kind: nothing more is asked.
    EXPECT_EQ(d.close(), r.stop ? 0 : 1);
    EXPECT_EQ(d.held_asked, r.stop ? 2 : 0);
  }
  HoldingDaemon d;
  ASSERT_EQ(d.open(1, 0, "HOLD"), 1);
  EXPECT_EQ(d.close(), 1);
  ASSERT_TRUE(d.kept.Holding());
  d.Stay_Closed("UseIt=0");
  EXPECT_FALSE(d.kept.Holding());
  EXPECT_EQ(lines_with("HOLD::socket_close - UDP port "), 1);
}

TEST_F(DaemonTest, ShutdownEndsTheWorker) {
  TestDaemon d;
  d.open(1, 1, "SHUT");
  g_host.stopping = true;
  ASSERT_TRUE(WaitFor([&] { return d.m_thread_running.load() == 0; }));
  EXPECT_EQ(d.exits.load(), 1);
}

TEST_F(DaemonTest, LateWorkerIsWaitedForBeforeANewOneStarts) {
  TestDaemon d;
  d.block_netvars = true;
  d.open(1, 0, "SLOW");
  d.OnNetvar(tgm(1));
  ASSERT_TRUE(WaitFor([&] { return d.netvar_size() == 0; }));  // the worker is stuck in its handler

  d.close();
  // The close ran out of time: the stop request stays until the worker leaves.
  EXPECT_EQ(lines_with("DAEMOND::stop_thread - SLOW - worker still busy"), 1);
  EXPECT_EQ(d.m_thread_running.load(), 1);
  EXPECT_EQ(d.m_stop_request.load(), 1);

  // The handler returns while open waits for it: then a fresh worker starts.
  g_release_on_wait = &d.gate;
  ASSERT_EQ(d.open(1, 0, "SLOW"), 1);
  g_release_on_wait = nullptr;
  EXPECT_EQ(d.exits.load(), 1);
  ASSERT_TRUE(WaitFor([&] { return d.inits.load() == 2; }));
  EXPECT_EQ(d.max_active.load(), 1);
  d.OnNetvar(tgm(2));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 2; }));
}

TEST_F(DaemonTest, WorkerStillBusyAfterOpenStartsOverWhenItReturns) {
  TestDaemon d;
  d.block_netvars = true;
  d.open(1, 0, "STUCK");
  d.OnNetvar(tgm(1));
  ASSERT_TRUE(WaitFor([&] { return d.netvar_size() == 0; }));
  d.close();
  ASSERT_EQ(d.open(1, 0, "STUCK"), 1);
  EXPECT_EQ(lines_with("DAEMOND::start_thread - STUCK - previous worker still busy"), 1);
  EXPECT_EQ(d.inits.load(), 1);
  // Routed while the late worker is still in its handler: kept for the run
  // it starts over with.
  d.OnNetvar(tgm(2));
  EXPECT_EQ(d.netvar_size(), 1u);

  d.gate = true;
  // The same worker ends its pass, runs Thread_Exit and starts over.
  ASSERT_TRUE(WaitFor([&] { return d.inits.load() == 2; }));
  EXPECT_EQ(d.exits.load(), 1);
  EXPECT_EQ(d.max_active.load(), 1);
  EXPECT_EQ(d.m_stop_request.load(), 0);
  d.OnNetvar(tgm(3));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 3; }));
  std::lock_guard<std::mutex> lock(d.mu);
  EXPECT_EQ(d.seen, (std::vector<uint16_t>{1, 2, 3}));
}

// A start that finds the worker still busy, then another close: what came
// in between is handled once, by the run the worker started over with or
// by the next open's, and the closed daemon takes nothing.
TEST_F(DaemonTest, WhatCameForALateWorkersNextRunWaitsForTheNextOpenWhenAnotherCloseComesFirst) {
  TestDaemon d;
  d.block_netvars = true;
  d.open(1, 0, "AGAIN");
  d.OnNetvar(tgm(1));
  ASSERT_TRUE(WaitFor([&] { return d.netvar_size() == 0; }));
  d.close();
  ASSERT_EQ(d.open(1, 0, "AGAIN"), 1);
  d.OnNetvar(tgm(2));
  // The worker may start over before the close stops it, or not: either
  // way 2 is handled once and the closed daemon takes nothing.
  d.gate = true;
  EXPECT_EQ(d.close(), 1);
  d.OnNetvar(tgm(3));
  ASSERT_EQ(d.open(1, 0, "AGAIN"), 1);
  d.OnNetvar(tgm(4));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 3; }));
  std::lock_guard<std::mutex> lock(d.mu);
  EXPECT_EQ(d.seen, (std::vector<uint16_t>{1, 2, 4}));
}

namespace {

// A daemon whose passes are counted; its hooks are set as for a class
// without cycle work of its own unless a test says otherwise.
class PassCountingDaemon : public TestDaemon {
 public:
  explicit PassCountingDaemon(bool cycle_work = false) { Set_Class_Hooks({cycle_work, false, false}); }
  // The worker calls the override below: it is stopped before this part goes.
  ~PassCountingDaemon() override { close(); }
  void Thread_Cycle() override {
    ++passes;
    CQuorvan_DAEMOND::Thread_Cycle();
  }
  using CQuorvan_DAEMOND::m_wake_on_netvar;
  std::atomic<int> passes{0};
};

struct NoHooks : CQuorvan_DAEMOND {
  using CQuorvan_DAEMOND::CQuorvan_DAEMOND;
};
struct CycleHook : CQuorvan_DAEMOND {
  using CQuorvan_DAEMOND::CQuorvan_DAEMOND;
  void Thread_Cycle() override {}
};
struct InheritsBoth : CycleHook {
  using CycleHook::CycleHook;
  void Thread_OnTimer_10ms() override {}
};
struct InheritsAll : InheritsBoth {
  using InheritsBoth::InheritsBoth;
  void Thread_OnTimer_100ms() override {}
};
static_assert(!Daemon_Class_Hooks<NoHooks>().cycle && !Daemon_Class_Hooks<NoHooks>().timer_10ms &&
              !Daemon_Class_Hooks<NoHooks>().timer_100ms);
static_assert(Daemon_Class_Hooks<CycleHook>().cycle && !Daemon_Class_Hooks<CycleHook>().timer_10ms);
static_assert(Daemon_Class_Hooks<InheritsBoth>().cycle && Daemon_Class_Hooks<InheritsBoth>().timer_10ms &&
              !Daemon_Class_Hooks<InheritsBoth>().timer_100ms);
static_assert(Daemon_Class_Hooks<InheritsAll>().timer_10ms && Daemon_Class_Hooks<InheritsAll>().timer_100ms);
static_assert(!Daemon_Class_Hooks<InheritsAll>().netvar && Daemon_Class_Hooks<TestDaemon>().netvar);

// A class with no handler of its own for routed telegrams.
struct NoNetvarHandler : CQuorvan_DAEMOND {
  using CQuorvan_DAEMOND::CQuorvan_DAEMOND;
  ~NoNetvarHandler() override { close(); }
  std::size_t Queued() {
    CCriticalSection::Guard g(m_netvar_lock);
    return m_netvar_queue.size();
  }
};

}  // namespace

// Routing hands a class without a Thread_OnNetvar of its own nothing: it
// would only be taken and thrown away.
TEST_F(DaemonTest, AClassWithoutAHandlerIsHandedNoTelegrams) {
  std::unique_ptr<NoNetvarHandler> d(New_Daemon<NoNetvarHandler>(g_host, FROM_SVR));
  TestDaemon handler;
  ASSERT_EQ(d->open(1, 0, "NONE"), 1);
  ASSERT_EQ(handler.open(1, 0, "SOME"), 1);
  g_host.pause = true;  // the workers idle: what is handed to them stays queued
  d->OnNetvar(tgm(1));
  handler.OnNetvar(tgm(1));
  EXPECT_EQ(d->Queued(), 0u);
  EXPECT_EQ(handler.netvar_size(), 1u);
  g_host.pause = false;
}

// Nothing queued and nothing of its own due: the worker makes no pass. A
// class with cycle work keeps its pause of m_cycle_ms.
TEST_F(DaemonTest, IdleWorkerWithoutCycleWorkMakesNoPass) {
  PassCountingDaemon idle;
  PassCountingDaemon cycling(true);
  idle.open(1, 1, "IDLE");
  cycling.open(1, 1, "CYCLE");
  ASSERT_TRUE(WaitFor([&] { return idle.passes.load() >= 1 && cycling.passes.load() >= 1; }));
  const int before = idle.passes.load();
  ASSERT_TRUE(WaitFor([&] { return cycling.passes.load() >= 20; }));  // 1 ms pauses
  EXPECT_EQ(idle.passes.load(), before);
  EXPECT_FALSE(idle.Wants_Timer_10ms());
  EXPECT_FALSE(idle.Wants_Timer_100ms());
  // Work for it, and a wake from one of its own threads, each end the pause.
  idle.OnNetvar(tgm(1));
  ASSERT_TRUE(WaitFor([&] { return idle.handled() == 1; }));
  const int after_telegram = idle.passes.load();
  idle.Wake_Worker();
  ASSERT_TRUE(WaitFor([&] { return idle.passes.load() > after_telegram; }));
}

// Producers on several threads hand telegrams and messages to workers that
// sleep without a limit between them: a wake-up lost anywhere would leave
// one asleep with work queued, and the count would never complete.
TEST_F(DaemonTest, NoWakeUpIsLostBetweenProducersAndASleepingWorker) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 1200;
  PassCountingDaemon d;
  d.open(1, 1, "LOST");
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&d, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Both queues stay under their limits (1000 messages, 5000
        // telegrams) even when the worker gets no time until the end.
        if (i % 8 == 0) {
          d.ON_DATA_READ_SERVER(p, 0, nullptr, i);
        } else {
          // Batched as routing hands them out.
          qv::WakeBatch batch;
          d.OnNetvar(tgm(static_cast<uint16_t>(i)));
        }
        if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(WaitFor([&] { return d.handled() == static_cast<std::size_t>(kProducers * kPerProducer); }));
  EXPECT_EQ(lines_with("overflow"), 0);
}

// A daemon that must not wake for every telegram takes them at the end of
// its cycle; one that sleeps without a limit is woken for them once, and
// takes what comes meanwhile in the same pass.
TEST_F(DaemonTest, TelegramsThatDoNotWakeAreTakenWithinACycle) {
  PassCountingDaemon d;
  d.m_wake_on_netvar = false;
  d.m_cycle_ms = 200;
  d.open(1, 1, "QUIET");
  ASSERT_TRUE(WaitFor([&] { return d.passes.load() >= 1; }));
  const int before = d.passes.load();
  for (uint16_t i = 0; i < 100; ++i) d.OnNetvar(tgm(i));
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 100; }));
  // Taken together: far fewer passes than telegrams.
  EXPECT_LE(d.passes.load() - before, 3);
  // A client message still wakes it at once (within the same bound).
  d.ON_DATA_READ_SERVER(1, 0, nullptr, 1);
  ASSERT_TRUE(WaitFor([&] { return d.handled() == 101; }));
}

namespace {

// A pause of the class's own on its stop flag, as a driver takes its poll
// period.
class PausingDaemon : public CQuorvan_DAEMOND {
 public:
  PausingDaemon() : CQuorvan_DAEMOND(g_host, FROM_SVR) {}
  ~PausingDaemon() override { close(); }
  void Thread_Cycle() override {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    qv::sleep_until_stopped(System_Clock(), 60000, m_stop_request);
  }
  std::atomic<pid_t> tid{0};
};

}  // namespace

// The close wakes the worker out of that pause: the worker is gone when the
// close returns, not still busy.
TEST_F(DaemonTest, CloseEndsAPauseOnTheStopFlagAtOnce) {
  PausingDaemon d;
  d.open(1, 1, "PAUSING");
  ASSERT_TRUE(WaitFor([&] { return d.tid.load() != 0 && ThreadIsBlocked(d.tid.load()); }));
  d.close();
  EXPECT_EQ(d.m_thread_running.load(), 0);
  EXPECT_EQ(lines_with("still busy"), 0);
}

namespace {

TelegramRecord line_write(uint16_t seq) {
  TelegramRecord t = tgm(seq);
  t.cmd = CMD_WRITE;
  return t;
}

// A daemon that writes to a line: the base's send stage carries it.
class LineDaemon : public CQuorvan_DAEMOND {
 public:
  explicit LineDaemon(RecordingHost& host) : CQuorvan_DAEMOND(host, FROM_EIBD) {
    Use_Send_Stage({"the bus", "the bus link"});
  }
  ~LineDaemon() override { close(); }
  using CQuorvan_DAEMOND::Cut_Short;

  std::vector<uint16_t> Sent() {
    std::lock_guard<std::mutex> lock(mu);
    return sent;
  }

  std::atomic<bool> up{true};
  // Called before each send; false: the line fails it.
  std::function<bool()> gate;
  std::atomic<bool> sent_by_test_thread{false};
  std::thread::id test_thread = std::this_thread::get_id();

 protected:
  bool For_Line(const TelegramRecord& t) const override { return t.cmd == CMD_WRITE; }
  LineSend Line_Send(const TelegramRecord& t) override {
    if (!up) return LineSend::kNoLink;
    if (gate && !gate()) return LineSend::kFailed;
    if (std::this_thread::get_id() == test_thread) sent_by_test_thread = true;
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(seq_of(t));
    return LineSend::kSent;
  }
  bool Line_Up() const override { return up; }

 private:
  std::mutex mu;
  std::vector<uint16_t> sent;
};

}  // namespace

// A re-initialisation's close cuts the send in hand short (a connect, a
// wait for an answer gives up): the line did not fail it, and it goes after
// the next open, before what came later.
TEST_F(DaemonTest, ASendAReinitialisationCutsShortGoesAfterTheNextOpen) {
  LineDaemon d(g_host);
  std::atomic<bool> in_send{false};
  // The line's send waits for an answer until the close cuts it short.
  d.gate = [&] {
    in_send = true;
    WaitFor([&] { return d.Cut_Short(); });
    return false;
  };
  ASSERT_EQ(d.open(1, 0, "LINE"), 1);
  d.OnNetvar(line_write(1));
  ASSERT_TRUE(WaitFor([&] { return in_send.load(); }));
  EXPECT_EQ(d.close(), 1);
  d.gate = nullptr;
  d.OnNetvar(line_write(2));
  EXPECT_EQ(d.Send_Stage_Size(), 2u);
  EXPECT_EQ(d.Send_Stage()->Done(), 0u);
  ASSERT_EQ(d.open(1, 0, "LINE"), 1);
  EXPECT_FALSE(d.Cut_Short());
  ASSERT_TRUE(WaitFor([&] { return d.Sent().size() == 2; }));
  EXPECT_EQ(d.Sent(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(lines_with("dropped"), 0);
}

// The write in hand when the program's stop begins, that its line then
// fails, is the stop's loss like those it could not send after it.
TEST_F(DaemonTest, TheWriteInHandWhenTheStopBeginsIsInTheStopsCount) {
  RecordingHost host;
  host.system_clock = true;
  LineDaemon d(host);
  std::atomic<bool> in_send{false};
  d.gate = [&] {
    in_send = true;
    WaitFor([&] { return host.stopping.load(); });
    return false;
  };
  ASSERT_EQ(d.open(1, 0, "LINE"), 1);
  d.OnNetvar(line_write(1));
  ASSERT_TRUE(WaitFor([&] { return in_send.load(); }));
  host.stop_send_deadline = host.Clock().MonotonicMs() + 20000;
  host.stopping = true;
  EXPECT_EQ(d.close(), 0);
  EXPECT_EQ(lines_with("LINE::close - 1 telegrams queued for the bus could not be sent (0 sent)\n"), 1);
}

// The program's stop: every daemon's worker sends what waits for its line
// at once, within the one deadline the host gives them all, and the close
// says what went. A's line takes nothing until B's has taken one: daemons
// that sent one after the other, each in its close, would fail A's.
TEST_F(DaemonTest, AtTheStopEveryDaemonSendsOnItsWorkerWithinTheOneDeadline) {
  RecordingHost host;
  host.system_clock = true;
  LineDaemon a(host), b(host);
  ASSERT_EQ(a.open(1, 0, "A"), 1);
  ASSERT_EQ(b.open(1, 0, "B"), 1);
  host.pause = true;  // the workers idle: the writes wait in their queues
  for (uint16_t i = 0; i < 5; ++i) {
    a.OnNetvar(line_write(i));
    b.OnNetvar(line_write(static_cast<uint16_t>(10 + i)));
  }
  a.gate = [&] { return WaitFor([&] { return !b.Sent().empty(); }, std::chrono::seconds(5)); };
  host.stop_send_deadline = host.Clock().MonotonicMs() + 20000;
  host.stopping = true;
  EXPECT_EQ(a.close(), 1);
  EXPECT_EQ(b.close(), 1);
  EXPECT_EQ(a.Sent(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(b.Sent(), (std::vector<uint16_t>{10, 11, 12, 13, 14}));
  EXPECT_FALSE(a.sent_by_test_thread.load());
  EXPECT_FALSE(b.sent_by_test_thread.load());
  EXPECT_EQ(lines_with("A::close - 5 telegrams queued for the bus sent\n"), 1);
  EXPECT_EQ(lines_with("B::close - 5 telegrams queued for the bus sent\n"), 1);

  // A line that is down at the stop: its telegrams are counted, the close fails.
  host.stopping = false;
  host.pause = false;
  ASSERT_EQ(a.open(1, 0, "A"), 1);
  a.up = false;
  a.gate = nullptr;
  host.pause = true;
  for (uint16_t i = 0; i < 3; ++i) a.OnNetvar(line_write(i));
  host.stopping = true;
  EXPECT_EQ(a.close(), 0);
  EXPECT_EQ(lines_with("A::close - 3 telegrams queued for the bus could not be sent (0 sent)\n"), 1);
}
