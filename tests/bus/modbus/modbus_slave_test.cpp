// The Modbus slave's server on a free loopback port: a request split across
// segments is still served, a short one is never answered from the last
// one's bytes, function code 16 publishes the written value, routed
// telegrams change the registers, close ends a connection that stays idle
// at once, no connection that is idle, has only begun a request or always
// has its next request begun keeps another master out, at the caps a served
// master keeps its place while a crowd makes room among itself, one not
// served lately gives way to a host that holds fewer or none, a frame that
// gets no answer is no request served, and a newcomer without room is
// closed with a line; a re-initialisation keeps the port with what waits in
// it; a flood of bad requests costs one log line per kind; its listener is
// named in the log, and a slave switched on without registers says why it
// does not listen.
#include "bus/modbus/modbus_slave.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/sockets.h"
#include "settings/settings.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;

ModbusSlaveUnit Entry(int32_t reg, uint16_t fc, uint8_t eis, uint8_t sub) {
  ModbusSlaveUnit e{};
  e.register_addr = reg;
  e.function_code = fc;
  e.eib_unit.Eis_Typ = eis;
  e.eib_unit.Addr_Write[0] = 3;
  e.eib_unit.Addr_Write[2] = sub;
  return e;
}

class ModbusSlaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ModbusSlaveConfig c{};
    c.m_use_it = 1;
    c.units = {Entry(1, 3, 9, 1), Entry(1, 16, 9, 1), Entry(2, 4, 10, 2)};
    m_host.settings.m_modbus_config_slave.Set(c);
    // A port the system picks: one picked here and freed again could be
    // taken by another test before the slave binds it.
    m_slave.m_port = 0;
    // Every master served in a test counts as served lately, however long
    // a busy machine takes; the tests of the time set it themselves.
    m_slave.Door().served_recently_ms = 600000;
    ASSERT_EQ(m_slave.start(), 1);
  }
  void TearDown() override {
    if (m_fd >= 0) ::close(m_fd);
    for (int fd : m_more) ::close(fd);
    m_slave.close();
    m_host.settings.m_modbus_config_slave.Set(ModbusSlaveConfig{});
  }
  void Connect() { m_fd = ConnectNew(); }
  // A connection from `source`, any address of the loopback net.
  // `port`: that port, listened to or not (-1: the slave's, once it listens).
  int ConnectNew(const char* source = "127.0.0.1", int port = -1) {
    if (port < 0) {
      EXPECT_TRUE(WaitFor([&] { return (port = m_slave.Listen_Port()) > 0; }));
    }
    sockaddr_in to{}, from{};
    qv::net_address("127.0.0.1", port, to);
    qv::net_address(source, 0, from);
    int fd = -1;
    EXPECT_TRUE(WaitFor([&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // The port is picked at the connect, as without a bind: a busy
      // machine's loopback may have no port left that is free for any peer.
      const int no_port = 1;
      ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port, sizeof no_port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
          qv::net_connect(nullptr, fd, to, 1000)) {
        return true;
      }
      ::close(fd);
      return false;
    }));
    return fd;
  }
  // Restarts the slave with other time-outs.
  void Restart(int request_timeout_ms, int idle_timeout_ms = qv::Door_Limits(qv::Door::kModbusSlave).idle_s * 1000) {
    m_slave.close();
    m_slave.m_request_timeout_ms = request_timeout_ms;
    m_slave.Door().idle_ms = idle_timeout_ms;
    ASSERT_EQ(m_slave.start(), 1);
  }
  void Send(const Bytes& b) { Send(m_fd, b); }
  static void Send(int fd, const Bytes& b) {
    ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  Bytes Receive() { return Receive(m_fd); }
  static Bytes Receive(int fd) {
    uint8_t buf[300];
    if (qv::net_wait_readable(fd, 5000) != 1) return {};
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  }
  // True when the slave ends the connection (it sends nothing more first).
  static bool ClosedBySlave(int fd) {
    uint8_t buf[300];
    return qv::net_wait_readable(fd, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0;
  }
  // True when the slave ends the connection without an answer, whether it
  // had read what the connection sent (an orderly end) or not (a reset).
  static bool EndedBySlave(int fd) {
    uint8_t buf[300];
    if (qv::net_wait_readable(fd, 10000) != 1) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

  RecordingHost m_host;
  LogCapture m_log;
  CQuorvan_MODBUS_SLAVE m_slave{m_host};
  int m_fd = -1;
  std::vector<int> m_more;  // further connections, closed at the end
};

Bytes ReadRequest(uint8_t id) { return {0, id, 0, 0, 0, 6, 1, 4, 0, 2, 0, 1}; }
Bytes ReadReply(uint8_t id) { return {0, id, 0, 0, 0, 5, 1, 4, 2, 0, 0}; }

TEST_F(ModbusSlaveTest, SplitRequestsAreServedAndShortOnesNeverReplayed) {
  TelegramRecord t;
  const uint8_t dst[3] = {3, 0, 1}, src[3] = {1, 1, 1};
  Netvar_From_Value(t, CMD_WRITE, dst, src, 21.5, 9);
  m_slave.OnNetvar(t);
  ASSERT_TRUE(WaitFor([&] { return m_slave.Entry_Value(0) == 21.5; }));
  Connect();
  // A read of the float in two segments.
  Send({0, 1, 0, 0, 0, 6, 1});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Send({3, 0, 1, 0, 2});
  EXPECT_EQ(Receive(), Bytes({0, 1, 0, 0, 0, 7, 1, 3, 4, 0x41, 0xAC, 0, 0}));
  // A head without function code: no answer, and the next request is
  // answered on its own.
  Send({0, 2, 0, 0, 0, 1, 1});
  Send({0, 3, 0, 0, 0, 6, 1, 4, 0, 2, 0, 1});
  EXPECT_EQ(Receive(), Bytes({0, 3, 0, 0, 0, 5, 1, 4, 2, 0, 0}));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::REQUEST WITHOUT FUNCTION CODE"));
  // A read request of the wrong length gets exception 3.
  Send({0, 4, 0, 0, 0, 4, 1, 3, 0, 1});
  EXPECT_EQ(Receive(), Bytes({0, 4, 0, 0, 0, 3, 1, 0x83, 3}));
}

TEST_F(ModbusSlaveTest, ItsListenerIsNamedLikeEveryOther) {
  Connect();  // it listens indeed, on the port the system picked
  const std::string line =
      "MODBUS_SLAVE::listening on 0.0.0.0:" + std::to_string(m_slave.Listen_Port()) + " (TCP: Modbus masters)\n";
  EXPECT_TRUE(WaitFor([&] { return m_log.Contains(line); }));
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::listening on"), 1);
}

// Switched on without a register the slave does not listen, and says why;
// switched off it says nothing.
TEST(ModbusSlaveStart, WithoutRegistersItSaysWhyItDoesNotListen) {
  RecordingHost host;
  LogCapture log;
  CQuorvan_MODBUS_SLAVE slave{host};
  slave.m_port = 1502;  // never bound: without registers nothing listens
  ModbusSlaveConfig c{};
  host.settings.m_modbus_config_slave.Set(c);
  ASSERT_EQ(slave.start(), 1);
  EXPECT_FALSE(log.Contains("MODBUS_SLAVE::START"));
  c.m_use_it = 1;
  host.settings.m_modbus_config_slave.Set(c);
  ASSERT_EQ(slave.start(), 1);
  EXPECT_TRUE(
      log.Contains("MODBUS_SLAVE::START - m_use_it=1 BUT NO REGISTER IN quorvan_modbus_slave.ini (NO "
                   "[unit_0] WITH register_addr): NOT LISTENING ON PORT " +
                   std::to_string(slave.m_port.load()) + "\n"));
  EXPECT_FALSE(slave.Server_Running());
  slave.close();
  EXPECT_FALSE(log.Contains("MODBUS_SLAVE::listening on"));
}

TEST_F(ModbusSlaveTest, WriteMultiplePublishesTheValue) {
  Connect();
  Send({0, 9, 0, 0, 0, 11, 5, 16, 0, 1, 0, 2, 4, 0x42, 0x48, 0, 0});
  EXPECT_EQ(Receive(), Bytes({0, 9, 0, 0, 0, 6, 5, 16, 0, 1, 0, 2}));
  ASSERT_EQ(m_host.RoutedCount(), 1u);
  const auto r = m_host.RoutedTelegrams()[0];
  EXPECT_EQ(r.origin, FROM_MODBUS_SL);
  EXPECT_EQ(r.t.cmd, CMD_WRITE);
  EXPECT_EQ(r.t.dst_addr[2], 1);
  EXPECT_EQ(Bytes(r.t.data, r.t.data + 4), Bytes({0x42, 0x48, 0, 0}));
  EXPECT_EQ(m_slave.Entry_Value(1), 50.0);
}

// Once the server has begun to stop it takes no more writes: the master
// hears that the slave is busy (exception 6, try again later), the register
// keeps its value, and the refusals cost a line at once and one with their
// count at the close.
TEST_F(ModbusSlaveTest, AWriteTheStoppingServerRefusesIsAnsweredBusyAndLeavesTheRegister) {
  Connect();
  m_host.doors_shut = true;
  for (uint8_t id = 9; id < 11; ++id) {
    Send({0, id, 0, 0, 0, 11, 5, 16, 0, 1, 0, 2, 4, 0x42, 0x48, 0, 0});
    EXPECT_EQ(Receive(), Bytes({0, id, 0, 0, 0, 3, 5, 0x90, 6}));
  }
  EXPECT_EQ(m_host.RoutedCount(), 0u);
  EXPECT_EQ(m_slave.Entry_Value(1), 0.0);
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::WRITE TO REGISTER 1 FROM 127.0.0.1"), 1);
  m_slave.close();
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::1 more writes refused while the server stopped"), 1);
}

TEST_F(ModbusSlaveTest, CloseEndsAnIdleConnectionAtOnce) {
  Connect();
  Send({0, 1, 0, 0, 0, 6, 1, 4, 0, 2, 0, 1});
  ASSERT_FALSE(Receive().empty());
  // The master stays connected and silent; a request begun and not ended
  // does not hold the close either.
  Send({0, 2, 0, 0});
  const auto before = std::chrono::steady_clock::now();
  m_slave.close();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(m_slave.Server_Running());
  EXPECT_TRUE(Receive().empty());  // the connection is gone
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::THREAD_SOCKET_READ - LEAVE"));
}

TEST_F(ModbusSlaveTest, AnIdleConnectionDoesNotKeepAnotherMasterOut) {
  Connect();
  Send(ReadRequest(1));
  ASSERT_EQ(Receive(), ReadReply(1));
  // It stays silent. Another master connects and asks: it is served at
  // once, long before the idle time-out, and the silent one keeps its
  // connection.
  const int other = ConnectNew();
  m_more.push_back(other);
  Send(other, ReadRequest(2));
  EXPECT_EQ(Receive(other), ReadReply(2));
  Send(ReadRequest(3));
  EXPECT_EQ(Receive(), ReadReply(3));
}

TEST_F(ModbusSlaveTest, ConnectionsThatOnlyBeganARequestDoNotKeepAMasterOut) {
  // Begun requests may wait far longer than this test runs: only a slot
  // that goes to the first whole request lets the master in.
  Restart(600000);
  for (int i = 0; i < 3; ++i) {
    m_more.push_back(ConnectNew());
    Send(m_more.back(), {0});
  }
  Connect();
  Send(ReadRequest(7));
  EXPECT_EQ(Receive(), ReadReply(7));
  // Their requests are answered when they end, in any order.
  const Bytes whole = ReadRequest(0);
  const Bytes rest(whole.begin() + 1, whole.end());
  Send(m_more[2], rest);
  EXPECT_EQ(Receive(m_more[2]), ReadReply(0));
  Send(m_more[0], rest);
  EXPECT_EQ(Receive(m_more[0]), ReadReply(0));
}

TEST_F(ModbusSlaveTest, ARequestThatDoesNotEndInTimeIsDroppedWithALine) {
  Restart(200);
  Connect();
  Send({0, 1, 0, 0, 0, 6, 1, 4});
  EXPECT_TRUE(ClosedBySlave(m_fd));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::REQUEST INCOMPLETE FROM 127.0.0.1: READ 8 BYTES IN 200 MS\n"));
  // A master that goes away in the middle of a request costs a line too.
  const int gone = ConnectNew("127.0.0.2");
  Send(gone, {0, 1});
  ::close(gone);
  EXPECT_TRUE(WaitFor(
      [&] { return m_log.Contains("MODBUS_SLAVE::REQUEST INCOMPLETE FROM 127.0.0.2: READ 2 BYTES, THEN THE END\n"); }));
  Connect();
  Send(ReadRequest(1));
  EXPECT_EQ(Receive(), ReadReply(1));
}

TEST_F(ModbusSlaveTest, AServedMasterKeepsItsPlaceWhileACrowdConnects) {
  // Begun requests that the test never ends stay until the caps close them.
  Restart(600000);
  Connect();
  Send(ReadRequest(1));
  ASSERT_EQ(Receive(), ReadReply(1));
  // Four hosts connect again and again, each connection with a request
  // begun: they fill the pool and make room among themselves.
  for (int i = 0; i < 40; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % 4);
    m_more.push_back(ConnectNew(source.c_str()));
    Send(m_more.back(), {0});
  }
  // The last one is answered once its request ends: every one before it
  // has been taken by then.
  const Bytes whole = ReadRequest(8);
  Send(m_more.back(), Bytes(whole.begin() + 1, whole.end()));
  ASSERT_EQ(Receive(m_more.back()), ReadReply(8));
  EXPECT_TRUE(m_log.Contains("has had no request answered and gives way to a new connection\n"));
  // The master is still served on its connection, idle as it was meanwhile.
  for (uint8_t id = 2; id < 5; ++id) {
    Send(ReadRequest(id));
    ASSERT_EQ(Receive(), ReadReply(id));
  }
  EXPECT_FALSE(m_log.Contains("MODBUS_SLAVE::127.0.0.1 "));
}

TEST_F(ModbusSlaveTest, ANewConnectionThatFindsNoRoomIsClosedWithALineAMinute) {
  // Masters on 16 hosts, each served just now, hold every place, and each
  // keeps it: newcomers from other hosts and a second one of a master's
  // host are closed.
  for (std::size_t i = 0; i < CQuorvan_MODBUS_SLAVE::kMaxConnections; ++i) {
    const std::string source = "127.0.2." + std::to_string(1 + i);
    m_more.push_back(ConnectNew(source.c_str()));
    Send(m_more.back(), ReadRequest(static_cast<uint8_t>(i)));
    ASSERT_EQ(Receive(m_more.back()), ReadReply(static_cast<uint8_t>(i)));
  }
  const char* newcomers[] = {"127.0.3.1", "127.0.3.2", "127.0.2.1"};
  std::vector<int> closed;
  for (const char* source : newcomers) {
    closed.push_back(ConnectNew(source));
    Send(closed.back(), ReadRequest(99));
    EXPECT_TRUE(EndedBySlave(closed.back())) << source;
  }
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::too many connections, refused "), 1);
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::too many connections, refused 127.0.3.1\n"));
  for (int fd : m_more) {
    Send(fd, ReadRequest(7));
    ASSERT_EQ(Receive(fd), ReadReply(7));
  }
  // A host at its share, each of its connections served just now: its next
  // one is closed.
  for (int fd : m_more) ::close(fd);
  m_more = closed;
  ASSERT_TRUE(WaitFor([&] { return m_slave.Door().Count() == 0; }));
  for (int i = 0; i < 5; ++i) {
    m_more.push_back(ConnectNew("127.0.4.1"));
    Send(m_more.back(), ReadRequest(static_cast<uint8_t>(i)));
    if (i < 4) {
      ASSERT_EQ(Receive(m_more.back()), ReadReply(static_cast<uint8_t>(i)));
    }
  }
  EXPECT_TRUE(EndedBySlave(m_more.back()));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::too many connections from 127.0.4.1, refused: 4 from one host at most\n"));
}

// A master polling on several connections beside a crowd served just as
// recently: a newcomer of a host that holds nothing finds the door full,
// and the master keeps every connection. (Before, the host holding the
// most gave up its connection served least recently, so a master on two
// connections lost one, and its reconnects were refused.)
TEST_F(ModbusSlaveTest, AMasterPollingOnSeveralConnectionsKeepsThemAll) {
  for (const std::size_t own : {2u, 4u}) {
    SCOPED_TRACE(own);
    std::vector<int> master, crowd;
    for (std::size_t i = 0; i < CQuorvan_MODBUS_SLAVE::kMaxConnections; ++i) {
      const std::string source = i < own ? "127.0.2.1" : "127.0.3." + std::to_string(i);
      (i < own ? master : crowd).push_back(ConnectNew(source.c_str()));
      Send(i < own ? master.back() : crowd.back(), ReadRequest(static_cast<uint8_t>(i)));
      ASSERT_EQ(Receive(i < own ? master.back() : crowd.back()), ReadReply(static_cast<uint8_t>(i)));
    }
    const int newcomer = ConnectNew("127.0.4.1");
    Send(newcomer, ReadRequest(99));
    EXPECT_TRUE(EndedBySlave(newcomer));
    for (int fd : master) {
      Send(fd, ReadRequest(7));
      EXPECT_EQ(Receive(fd), ReadReply(7));
    }
    EXPECT_FALSE(m_log.Contains("MODBUS_SLAVE::127.0.2.1 "));
    for (int fd : master) ::close(fd);
    for (int fd : crowd) ::close(fd);
    ::close(newcomer);
    ASSERT_TRUE(WaitFor([&] { return m_slave.Door().Count() == 0; }));
  }
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::too many connections, refused 127.0.4.1\n"));
}

// A frame without a function code gets no answer: it is no request served,
// so it keeps neither a connection open nor a place. (Before, a frame every
// 55 s held a place on port 502 for good.)
TEST_F(ModbusSlaveTest, AFrameThatGetsNoAnswerIsNoRequestServed) {
  Restart(CQuorvan_MODBUS_SLAVE::kRequestTimeoutMs, 400);
  Connect();
  Send(ReadRequest(1));
  ASSERT_EQ(Receive(), ReadReply(1));
  const Bytes no_function = {0, 2, 0, 0, 0, 0};
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    if (::send(m_fd, no_function.data(), no_function.size(), MSG_NOSIGNAL) != 6) break;
    uint8_t buf[16];
    // Its pace, one frame in 100 ms: the slave answers none of them.
    if (qv::net_wait_readable(m_fd, 100) == 1) closed = ::recv(m_fd, buf, sizeof buf, 0) <= 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(WaitFor([&] { return m_log.Contains("MODBUS_SLAVE::no request from 127.0.0.1 for 0 s, closing\n"); }));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::REQUEST WITHOUT FUNCTION CODE FROM 127.0.0.1\n"));
}

// A re-initialisation (a close that a start follows) keeps port 502 and the
// masters waiting in it; a start that leaves the slave closed lets it go
// with a line, and so does the stop. (Before, the new socket could not bind
// the port for a minute after the closed connections.)
TEST_F(ModbusSlaveTest, AReinitialisationKeepsThePortAndWhatWaitsInIt) {
  Connect();
  Send(ReadRequest(1));
  ASSERT_EQ(Receive(), ReadReply(1));
  const int port = m_slave.Listen_Port();
  m_slave.close();
  EXPECT_TRUE(ClosedBySlave(m_fd));
  const int waiting = ConnectNew("127.0.0.1", port);
  m_more.push_back(waiting);
  Send(waiting, ReadRequest(2));
  ASSERT_EQ(m_slave.start(), 1);
  EXPECT_EQ(Receive(waiting), ReadReply(2));
  EXPECT_EQ(m_slave.Listen_Port(), port);
  // Switched off: the kept port is closed and said, with the master that
  // waited in it.
  m_slave.close();
  m_more.push_back(ConnectNew("127.0.0.1", port));
  Send(m_more.back(), ReadRequest(3));
  m_host.settings.m_modbus_config_slave.Edit([](ModbusSlaveConfig& c) { c.m_use_it = 0; });
  ASSERT_EQ(m_slave.start(), 1);
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::socket_close - TCP port " + std::to_string(port) + " not listened to for "));
  EXPECT_TRUE(m_log.Contains("ms: 1 connections that came meanwhile dropped\n"));
  EXPECT_TRUE(EndedBySlave(m_more.back()));
  // At the stop the port goes at once.
  m_host.settings.m_modbus_config_slave.Edit([](ModbusSlaveConfig& c) { c.m_use_it = 1; });
  ASSERT_EQ(m_slave.start(), 1);
  ASSERT_TRUE(WaitFor([&] { return m_slave.Listen_Port() > 0; }));
  const int again = m_slave.Listen_Port();
  m_host.stopping = true;
  m_slave.close();
  m_host.stopping = false;
  sockaddr_in to{};
  qv::net_address("127.0.0.1", again, to);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(qv::net_connect(nullptr, fd, to, 1000));
  ::close(fd);
}

TEST_F(ModbusSlaveTest, AtTheCapAMasterNotServedLatelyGivesWayToAHostHoldingFewer) {
  // Masters on four hosts, each served once and then idle, hold every
  // place; the time of being served lately has passed for all of them.
  m_slave.Door().served_recently_ms = 0;
  for (std::size_t i = 0; i < CQuorvan_MODBUS_SLAVE::kMaxConnections; ++i) {
    const std::string source = "127.0.2." + std::to_string(1 + i % 4);
    m_more.push_back(ConnectNew(source.c_str()));
    Send(m_more.back(), ReadRequest(static_cast<uint8_t>(i)));
    ASSERT_EQ(Receive(m_more.back()), ReadReply(static_cast<uint8_t>(i)));
  }
  // A master of another host is served: the one idle longest gives way.
  const int newcomer = ConnectNew("127.0.3.1");
  m_more.push_back(newcomer);
  Send(newcomer, ReadRequest(50));
  EXPECT_EQ(Receive(newcomer), ReadReply(50));
  EXPECT_TRUE(ClosedBySlave(m_more[0]));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::127.0.2.1 was idle and gives way to a new connection\n"));
  // A host that would hold as many as the others gets no place.
  const int as_many = ConnectNew("127.0.2.1");
  m_more.push_back(as_many);
  Send(as_many, ReadRequest(51));
  EXPECT_TRUE(EndedBySlave(as_many));
  // The next newcomer of the host holding fewer: the one idle longest of
  // the hosts holding the most.
  const int next = ConnectNew("127.0.3.1");
  m_more.push_back(next);
  Send(next, ReadRequest(52));
  EXPECT_EQ(Receive(next), ReadReply(52));
  EXPECT_TRUE(ClosedBySlave(m_more[1]));
  for (std::size_t i = 2; i < CQuorvan_MODBUS_SLAVE::kMaxConnections; ++i) {
    Send(m_more[i], ReadRequest(7));
    ASSERT_EQ(Receive(m_more[i]), ReadReply(7)) << i;
  }
}

TEST_F(ModbusSlaveTest, AConnectionThatAlwaysHasItsNextRequestBegunDoesNotKeepAnotherMasterOut) {
  // A master that sends the first byte of its next request before it reads
  // the last reply, so the slave always finds its bytes waiting.
  Connect();
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::thread trickler([&] {
    uint8_t id = 0;
    Bytes next = ReadRequest(id);
    if (::send(m_fd, next.data(), 1, MSG_NOSIGNAL) != 1) return;
    while (!stop.load()) {
      const std::size_t rest = next.size() - 1;
      if (::send(m_fd, next.data() + 1, rest, MSG_NOSIGNAL) != static_cast<ssize_t>(rest)) return;
      const Bytes following = ReadRequest(++id);
      if (::send(m_fd, following.data(), 1, MSG_NOSIGNAL) != 1) return;
      if (Receive(m_fd).empty()) return;  // the slave let it go
      replies.fetch_add(1);
      next = following;
    }
  });
  EXPECT_TRUE(WaitFor([&] { return replies.load() >= 2; }));
  const int other = ConnectNew();
  m_more.push_back(other);
  Send(other, ReadRequest(2));
  EXPECT_EQ(Receive(other), ReadReply(2));
  // Both are served on.
  const int before = replies.load();
  EXPECT_TRUE(WaitFor([&] { return replies.load() >= before + 2; }));
  stop = true;
  trickler.join();
}

TEST_F(ModbusSlaveTest, AConnectionWithoutRequestsIsClosedAfterTheIdleTimeOut) {
  Restart(CQuorvan_MODBUS_SLAVE::kRequestTimeoutMs, 200);
  Connect();
  Send({0, 1, 0, 0, 0, 6, 1, 4, 0, 2, 0, 1});
  ASSERT_FALSE(Receive().empty());
  EXPECT_TRUE(ClosedBySlave(m_fd));
  EXPECT_TRUE(m_log.Contains("MODBUS_SLAVE::no request from 127.0.0.1 for 0 s, closing\n"));
}

TEST_F(ModbusSlaveTest, AFloodOfBadRequestsCostsOneLinePerKind) {
  Connect();
  for (int i = 0; i < 50; ++i) {
    const uint8_t id = static_cast<uint8_t>(i);
    Send({0, id, 0, 0, 0, 6, 1, 3, 0, 99, 0, 1});  // no such register
    ASSERT_EQ(Receive(), Bytes({0, id, 0, 0, 0, 3, 1, 0x83, 2}));
    Send({0, id, 0, 0, 0, 4, 1, 3, 0, 1});  // too short for a read
    ASSERT_EQ(Receive(), Bytes({0, id, 0, 0, 0, 3, 1, 0x83, 3}));
  }
  EXPECT_EQ(m_log.Count("ERROR REGISTER ADDR OR FC NOT IN MODB. TABLE"), 1);
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::BAD REQUEST FROM 127.0.0.1"), 1);
  EXPECT_EQ(m_log.Count("MODBUS_SLAVE::ILLEGAL DATA VALUE FROM 127.0.0.1"), 1);
}

}  // namespace
