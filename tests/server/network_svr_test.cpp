// The client server on a loopback port: a client that stops reading does
// not hold up the others and is dropped after the send time-out, replies
// follow the connection id rather than the socket number, and
// No_Read_Requests drops only value reads addressed to that client; a close
// waits for every thread, but for one that does not end only until its
// deadline. Built
// under ThreadSanitizer too: threads queue for every client while the
// writer sends, and a client leaves while a send to it is under way.
#include "server/network_svr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "foundation/client_messages.h"
#include "foundation/log.h"
#include "foundation/network_framing.h"
#include "foundation/network_msg.h"
#include "foundation/telegram.h"
#include "server/main_loop.h"
#include "server/message_hook.h"
#include "settings/settings.h"
#include "tests/support/wait_for.h"

namespace {

std::mutex g_lock;
std::vector<std::string> g_lines;
std::vector<std::pair<int32_t, int32_t>> g_msgs;  // typ, connection id

// A line whose logging thread the capture holds until it is cleared
// (empty: none is held).
std::mutex g_hold_lock;
std::condition_variable g_hold_cv;
std::string g_hold_on;

void capture(const char* line) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_lines.emplace_back(line);
  }
  std::unique_lock<std::mutex> h(g_hold_lock);
  if (!g_hold_on.empty() && std::strstr(line, g_hold_on.c_str()) != nullptr)
    g_hold_cv.wait(h, [] { return g_hold_on.empty(); });
}

void hold_threads_logging(const std::string& text) {
  std::lock_guard<std::mutex> h(g_hold_lock);
  g_hold_on = text;
  g_hold_cv.notify_all();
}
void record(int32_t typ, int32_t, uint8_t*, int32_t sock) {
  std::lock_guard<std::mutex> l(g_lock);
  g_msgs.emplace_back(typ, sock);
}

int count_lines(const std::string& text) {
  std::lock_guard<std::mutex> l(g_lock);
  int n = 0;
  for (const auto& s : g_lines) n += s.find(text) != std::string::npos;
  return n;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A quiet time for reads that wait for messages sure to come.
constexpr int kSlowHostQuietMs = 30000;

// Reads whole plain messages, stopping after `quiet_ms` without data.
std::vector<Network_Msg_Item> read_items(int fd, std::size_t want, int quiet_ms = 2000) {
  std::vector<uint8_t> buf;
  std::vector<Network_Msg_Item> items;
  uint8_t chunk[65536];
  while (items.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    for (;;) {
      Network_Msg_Item item;
      std::size_t used = 0;
      if (net_msg_parse(buf.data(), buf.size(), NetCryptoMode::Plain, item, used) != NetFrameStatus::Ok) break;
      items.push_back(std::move(item));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }
  return items;
}

std::vector<uint32_t> read_types(int fd, std::size_t want, int quiet_ms = 2000) {
  std::vector<uint32_t> types;
  for (const Network_Msg_Item& item : read_items(fd, want, quiet_ms)) types.push_back(static_cast<uint32_t>(item.typ));
  return types;
}

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

int peer_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// The client server whose writer can be held inside a send: the next send
// after Hold() waits until Release(). It notes every socket it sends to
// and, for the held send, the peer port of that socket once released.
class HeldSendSvr : public NETWORK_SVR {
 public:
  ~HeldSendSvr() override {
    Release();
    close();  // the writer calls Send_Batch until it is joined
  }
  void Hold() {
    std::lock_guard<std::mutex> l(m_hold_lock);
    m_armed = true;
    m_released = false;
  }
  void Release() {
    std::lock_guard<std::mutex> l(m_hold_lock);
    m_released = true;
    m_hold_cv.notify_all();
  }
  bool Held() { return Held_Fd() >= 0; }
  int Held_Fd() {
    std::lock_guard<std::mutex> l(m_hold_lock);
    return m_held_fd;
  }
  int Held_Peer_Port() {
    std::lock_guard<std::mutex> l(m_hold_lock);
    return m_held_peer_port;
  }
  int Sends_To(int fd) {
    std::lock_guard<std::mutex> l(m_hold_lock);
    return m_sends[fd];
  }

 protected:
  ssize_t Send_Batch(int fd, const msghdr& mh) override {
    {
      std::unique_lock<std::mutex> l(m_hold_lock);
      ++m_sends[fd];
      if (m_armed) {
        m_armed = false;
        m_held_fd = fd;
        m_hold_cv.wait(l, [&] { return m_released; });
        m_held_peer_port = peer_port(fd);
      }
    }
    return NETWORK_SVR::Send_Batch(fd, mh);
  }

 private:
  std::mutex m_hold_lock;
  std::condition_variable m_hold_cv;
  bool m_armed = false;
  bool m_released = true;
  int m_held_fd = -1;
  int m_held_peer_port = -1;
  std::map<int, int> m_sends;
};

// A small receive buffer: the server's sends to the socket fill it soon.
void set_receive_buffer(int fd, int bytes) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void send_plain(int fd, uint32_t typ) {
  std::vector<uint8_t> w;
  net_msg_build(typ, nullptr, 0, NetCryptoMode::Plain, w);
  ASSERT_EQ(::send(fd, w.data(), w.size(), MSG_NOSIGNAL), static_cast<ssize_t>(w.size()));
}

class NetworkSvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> l(g_lock);
      g_lines.clear();
      g_msgs.clear();
    }
    log_set_trace_sink(&capture);
    Set_Client_Message_Handler(&record);
    Clear_Main_Queues();
    svr.set_port(0);
    svr.set_sock_timeout_seconds(1);
    svr.start();
    ASSERT_TRUE(WaitFor([&] { return svr.bound_port() != 0; }));
  }
  void TearDown() override {
    hold_threads_logging("");
    svr.Release();
    for (int fd : fds) ::close(fd);
    svr.close();
    Set_Client_Message_Handler(nullptr);
    log_set_trace_sink(nullptr);
    Clear_Main_Queues();
  }
  // Connects and returns the connection id the server gave it.
  int32_t join(int& fd) {
    const int before = svr.connection_count();
    fd = connect_to(svr.bound_port());
    fds.push_back(fd);
    EXPECT_TRUE(WaitFor([&] { return svr.connection_count() == before + 1; }));
    send_plain(fd, 106);
    int32_t id = 0;
    EXPECT_TRUE(WaitFor([&] {
      Main_Loop_Pass();
      std::lock_guard<std::mutex> l(g_lock);
      if (g_msgs.empty()) return false;
      id = g_msgs.back().second;
      g_msgs.clear();
      return true;
    }));
    return id;
  }

  HeldSendSvr svr;
  std::vector<int> fds;
};

TEST_F(NetworkSvrTest, AClientThatStopsReadingIsDroppedWhileTheOthersAreServed) {
  // The good client is dropped as well if this test's reader pauses for the
  // socket timeout, and a connection is closed after three timeouts without
  // a message from it: at 1 s both happened on a loaded host under the
  // thread sanitizer. 5 s leaves the reader room and still drops the slow one.
  svr.set_sock_timeout_seconds(5);
  int slow = -1, good = -1;
  join(slow);
  join(good);
  set_receive_buffer(slow, 4096);
  std::vector<uint8_t> payload(64 * 1024, 0x5a);
  constexpr int kMessages = 100;  // far more than the slow client's buffers take
  for (int i = 0; i < kMessages; ++i) svr.send_msg(700, static_cast<int32_t>(payload.size()), payload.data(), 0);
  // The reads end with the messages they wait for; the long quiet time is
  // only a bound for a slow (sanitized, loaded) host.
  EXPECT_EQ(read_types(good, kMessages, kSlowHostQuietMs).size(), static_cast<std::size_t>(kMessages));
  send_plain(good, 106);  // a message restarts the good client's idle time
  EXPECT_TRUE(WaitFor([] { return count_lines("NETWORK_SVR::send_msg error, removing socket") == 1; }));
  // Dropped from sending only: its messages are still read.
  svr.send_msg_id(701, 0);
  EXPECT_EQ(read_types(good, 1, kSlowHostQuietMs), std::vector<uint32_t>{701});
}

TEST_F(NetworkSvrTest, RepliesFollowTheConnectionNotTheSocketNumber) {
  int first = -1, second = -1;
  const int32_t old_id = join(first);
  ::close(first);
  fds.clear();
  ASSERT_TRUE(WaitFor([&] { return svr.connection_count() == 0; }));
  const int32_t new_id = join(second);
  EXPECT_NE(old_id, 0);
  EXPECT_NE(new_id, 0);
  EXPECT_NE(new_id, old_id);
  svr.send_msg_id(netmsg::ReqVersion_Ok, old_id);
  svr.send_msg_id(netmsg::CheckPassword_Ok, new_id);
  EXPECT_EQ(read_types(second, 2, 500), std::vector<uint32_t>{netmsg::CheckPassword_Ok});
}

TEST_F(NetworkSvrTest, NoReadRequestsDropOnlyReadsAddressedToTheClient) {
  int fd = -1;
  const int32_t id = join(fd);
  svr.Set_No_Read(id);
  TelegramRecord t;
  uint8_t wire[kTelegramSize];
  Netvar_Init(t, CMD_READ);
  Netvar_Set_Address3(t, 1, 1, 1);
  telegram_to_wire(t, wire);
  svr.send_msg(netmsg::NetVar, sizeof wire, wire, id);        // dropped
  svr.send_msg_others(netmsg::NetVar, sizeof wire, wire, 0);  // addressed to it as well: dropped
  svr.send_msg(netmsg::NetVar, sizeof wire, wire, 0);         // to everyone: kept
  Netvar_Init(t, CMD_WRITE);
  Netvar_Set_Address3(t, 1, 1, 1);
  telegram_to_wire(t, wire);
  svr.send_msg(netmsg::NetVar, sizeof wire, wire, id);  // not a read: kept
  svr.send_msg_id(netmsg::ReqEibUpdate_Ok, id);
  EXPECT_EQ(read_types(fd, 3, 1000), (std::vector<uint32_t>{netmsg::NetVar, netmsg::NetVar, netmsg::ReqEibUpdate_Ok}));
}

TEST_F(NetworkSvrTest, ThreadsQueueingTogetherKeepEachSendersOrderAtEveryClient) {
  int stalled = -1, reader = -1;
  join(stalled);
  join(reader);
  // The stalled client's socket fills and stays full; sends to the reader
  // are cut short now and then.
  set_receive_buffer(stalled, 4096);
  set_receive_buffer(reader, 32 * 1024);
  constexpr int kSenders = 4;
  constexpr int kEach = 300;
  std::vector<std::thread> senders;
  for (int who = 0; who < kSenders; ++who) {
    senders.emplace_back([&, who] {
      std::vector<uint8_t> payload(1500, 0);
      for (int seq = 0; seq < kEach; ++seq) {
        payload[0] = static_cast<uint8_t>(who);
        payload[1] = static_cast<uint8_t>(seq);
        payload[2] = static_cast<uint8_t>(seq >> 8);
        svr.send_msg(700, static_cast<int32_t>(payload.size()), payload.data(), 0);
      }
    });
  }
  const std::vector<Network_Msg_Item> got = read_items(reader, kSenders * kEach);
  for (std::thread& t : senders) t.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSenders * kEach));
  int next[kSenders] = {};
  for (const Network_Msg_Item& item : got) {
    ASSERT_EQ(item.len, 1500);
    const int who = item.data[0];
    ASSERT_LT(who, kSenders);
    EXPECT_EQ(item.data[1] | (item.data[2] << 8), next[who]) << "sender " << who;
    ++next[who];
  }
}

TEST_F(NetworkSvrTest, QueueingGoesOnDuringASendAndALeaverIsNotWrittenAfterwards) {
  int leaver = -1, other = -1;
  const int32_t leaver_id = join(leaver);
  join(other);
  svr.Hold();
  svr.send_msg_id(701, leaver_id);
  ASSERT_TRUE(WaitFor([&] { return svr.Held(); }));

  // The writer is inside the send to the leaver: messages for every client
  // are queued meanwhile, and the leaver's reader ends and removes it.
  std::atomic<bool> queued{false};
  std::thread queuer([&] {
    for (int i = 0; i < 20; ++i) svr.send_msg_id(702, 0);
    queued = true;
  });
  const bool queued_in_time = WaitFor([&] { return queued.load(); });
  const int leaver_port = local_port(leaver);
  ::close(leaver);
  fds.erase(fds.begin());
  const bool removed_in_time = WaitFor([&] { return svr.connection_count() == 1; });
  // A new connection, which would get the leaver's socket number had it
  // been closed under the writer.
  int newcomer = -1;
  join(newcomer);
  svr.Release();
  queuer.join();
  EXPECT_TRUE(queued_in_time);
  EXPECT_TRUE(removed_in_time);

  EXPECT_EQ(read_types(other, 20), std::vector<uint32_t>(20, 702));
  svr.send_msg_id(703, 0);
  EXPECT_EQ(read_types(newcomer, 1), std::vector<uint32_t>{703});
  EXPECT_EQ(read_types(other, 1), std::vector<uint32_t>{703});
  // The held send went to the leaver's own socket, and nothing after it.
  EXPECT_EQ(svr.Held_Peer_Port(), leaver_port);
  EXPECT_EQ(svr.Sends_To(svr.Held_Fd()), 1);
}

// The senders walk the connections without the listener's lock while
// connections come and end: one that stays gets every message in order,
// and every one that ended leaves the table.
TEST_F(NetworkSvrTest, ConnectionsComingAndEndingWhileEveryClientIsSentTo) {
  // The steady client reads only at the end: its receives may time out
  // meanwhile, and its bytes wait, without ending it.
  svr.set_sock_timeout_seconds(30);
  int steady = -1;
  join(steady);
  std::atomic<bool> churned{false};
  std::atomic<uint32_t> sent{0};
  std::thread sender([&] {
    uint8_t seq[4];
    for (uint32_t i = 0; !churned.load() && i < 20000; ++i) {
      qv::put_u32le(seq, i);
      svr.send_msg(700, sizeof seq, seq, 0);
      sent = i + 1;
      std::this_thread::yield();
    }
  });
  bool churn_ok = true;
  for (int i = 0; i < 30 && churn_ok; ++i) {
    const int fd = connect_to(svr.bound_port());
    churn_ok = fd >= 0 && WaitFor([&] { return svr.connection_count() == 2; });
    if (fd >= 0) ::close(fd);
    churn_ok = churn_ok && WaitFor([&] { return svr.connection_count() == 1; });
  }
  churned = true;
  sender.join();
  ASSERT_TRUE(churn_ok);
  const std::vector<Network_Msg_Item> got = read_items(steady, sent.load(), kSlowHostQuietMs);
  ASSERT_EQ(got.size(), sent.load());
  for (uint32_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].len, 4);
    ASSERT_EQ(qv::get_u32le(got[i].data.data()), i);
  }
}

// A server without a password lets every connection in; once it has one,
// only a connection that proved the password (the empty one, then) stays
// logged in. The others are sent nothing but the answers to their own
// requests, and must log in in time like any other.
TEST_F(NetworkSvrTest, APasswordSetLaterKeepsInOnlyTheConnectionsThatProvedOne) {
  struct Password {
    explicit Password(const char* pw) { Set(pw); }
    ~Password() { Set(""); }
    static void Set(const char* pw) {
      g_settings.m_network_config.Edit(
          [&](NetworkConfig& n) { std::snprintf(n.PW_Server, sizeof n.PW_Server, "%s", pw); });
    }
  };
  ASSERT_TRUE(svr.Open_Server());
  int proved_fd = -1, let_in_fd = -1;
  const int32_t proved = join(proved_fd);
  const int32_t let_in = join(let_in_fd);
  ASSERT_TRUE(svr.Set_Logged_In(proved));
  EXPECT_TRUE(svr.Logged_In(proved));
  EXPECT_FALSE(svr.Logged_In(let_in)) << "let in by the open server, without a log-in of its own";

  const Password password("pw");
  svr.network_settings_changed();
  ASSERT_FALSE(svr.Open_Server());
  EXPECT_TRUE(svr.Logged_In(proved));
  EXPECT_FALSE(svr.Logged_In(let_in));
  svr.send_msg_id(701, 0);
  svr.send_msg_id(netmsg::ReqVersion_Ok, let_in);
  EXPECT_EQ(read_types(proved_fd, 1, kSlowHostQuietMs), std::vector<uint32_t>{701});
  EXPECT_EQ(read_types(let_in_fd, 1, kSlowHostQuietMs), std::vector<uint32_t>{netmsg::ReqVersion_Ok});
}

// A close returns once every thread has ended: the readers of the
// connections too, which are woken by the shutdown of their sockets.
TEST_F(NetworkSvrTest, ACloseEndsEveryThreadBeforeItReturns) {
  int a = -1, b = -1;
  join(a);
  join(b);
  EXPECT_EQ(svr.thread_count(), 4);
  svr.close();
  EXPECT_EQ(svr.thread_count(), 0);
  EXPECT_EQ(svr.connection_count(), 0);
  EXPECT_EQ(count_lines("Threads still running"), 0);
}

// A reader that does not end holds the close up only until its deadline,
// which says so; the reader still counts until it has ended.
TEST_F(NetworkSvrTest, AThreadThatDoesNotEndLetsTheCloseFinishAtItsDeadline) {
  int fd = -1;
  join(fd);
  hold_threads_logging("NETWORK_SVR::connection closed");
  svr.close();
  EXPECT_EQ(count_lines("NETWORK_SVR::error Threads still running!"), 1);
  EXPECT_EQ(svr.thread_count(), 1);
  hold_threads_logging("");
  EXPECT_TRUE(WaitFor([&] { return svr.thread_count() == 0; }));
  EXPECT_EQ(svr.connection_count(), 0);
}

}  // namespace
