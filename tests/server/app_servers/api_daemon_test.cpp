// The text API daemon on a loopback port the system picks, with a recording
// host: what a client writes is routed through the host, from the server's
// own address and with the API's origin, and pushed to the other clients; a
// value routing hands the daemon is pushed to every client; a write is taken
// while the host pauses for a re-initialisation, and refused with the kept
// value once the server stops; at the cap a host holding fewer gets a
// place, and a program that only takes pushes keeps its own; over UDP only
// a sender of a command gets the pushes; a re-initialisation keeps the
// socket and what waits in it; a close ends every connection and its
// thread.
#include "server/app_servers/api_daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "foundation/door_limits.h"
#include "foundation/eis_codec.h"
#include "foundation/sockets.h"
#include "tests/server/app_servers/app_test.h"
#include "tests/support/kept_receiver.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_host.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

namespace {

class TextApiDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    host.settings.m_eib_units.Replace({AppTestUnit("Temp", EIS_5)});
    host.settings.m_api_config.Edit([](ApiConfig& c) {
      c.m_use_it = 1;
      c.m_port = 0;  // the system picks one
      std::snprintf(c.m_peers, sizeof c.m_peers, "127.0.0.1");
    });
    api = std::make_unique<CQuorvan_API>(host);
    ASSERT_EQ(api->start(), 1);
    ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
    port = qv::net_local_port(api->listen_socket.load());
  }
  void TearDown() override { api->close(); }

  // Routing hands the daemon a new value of the unit: it is pushed.
  void Route(double value) {
    host.settings.m_eib_units.Update_At(0, [value](EibUnit& u) { eis_encode(EIS_5, u.Value, value); });
    TelegramRecord t;
    Netvar_Init(t, CMD_WRITE);
    Netvar_Set_Address3(t, 1, 2, 3);
    api->OnNetvar(t);
  }

  // A client the server has taken into its list.
  std::unique_ptr<AppTestClient> Connect() {
    const std::size_t before = api->client_count();
    auto client = std::make_unique<AppTestClient>(port);
    EXPECT_TRUE(client->Connected());
    EXPECT_TRUE(WaitFor([&] { return api->client_count() == before + 1; }));
    return client;
  }

  LogCapture log;
  RecordingHost host;
  std::unique_ptr<CQuorvan_API> api;
  int port = -1;
};

TEST_F(TextApiDaemon, AWriteIsRoutedThroughTheHostAndPushedToTheOtherClients) {
  auto writer = Connect();
  auto other = Connect();
  ASSERT_TRUE(writer->Send(std::string("cmd_knx_write:1/2/3=21.5", 25)));

  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  const RecordingHost::Routed routed = host.RoutedTelegrams()[0];
  EXPECT_EQ(routed.origin, FROM_API);
  EXPECT_EQ(routed.t.cmd, CMD_WRITE);
  EXPECT_TRUE(routed.t.IsDestination(1, 2, 3));
  EXPECT_EQ(std::string(routed.t.src_addr, routed.t.src_addr + 3), std::string(host.sender, host.sender + 3));
  EXPECT_DOUBLE_EQ(eis_decode(EIS_5, std::as_const(routed.t.data), 0), 21.5);
  EXPECT_EQ(other->NextText(), "cmd_knx_write:1/2/3=21.500000");
}

TEST_F(TextApiDaemon, RoutedValuesArePushedToEveryClient) {
  auto first = Connect();
  auto second = Connect();
  Route(7.5);
  EXPECT_EQ(first->NextText(), "cmd_knx_write:1/2/3=7.500000");
  EXPECT_EQ(second->NextText(), "cmd_knx_write:1/2/3=7.500000");
}

// A re-initialisation's pause drops nothing: the write goes to routing,
// where it waits. Once the server has begun to stop it takes no more
// writes: the writer gets the value the unit keeps (the protocol has no
// refusal), the other clients nothing, and the refusals cost a line at
// once and one with their count at the close.
TEST_F(TextApiDaemon, WritesAreTakenDuringAPauseAndAnsweredWithTheKeptValueAtTheStop) {
  host.settings.m_eib_units.Update_At(0, [](EibUnit& u) { eis_encode(EIS_5, u.Value, 7.5); });
  auto writer = Connect();
  auto other = Connect();
  host.pause = true;
  ASSERT_TRUE(writer->Send(std::string("cmd_knx_write:1/2/3=1", 22)));
  ASSERT_TRUE(WaitFor([&] { return host.RoutedCount() == 1; }));
  EXPECT_EQ(other->NextText(), "cmd_knx_write:1/2/3=1.000000");
  host.pause = false;

  host.doors_shut = true;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(writer->Send(std::string("cmd_knx_write:1/2/3=21.5", 25)));
    EXPECT_EQ(writer->NextText(), "cmd_knx_write:1/2/3=7.500000");
  }
  EXPECT_EQ(host.RoutedCount(), 1u);
  EXPECT_EQ(log.Count("API::write to 1/2/3 refused: the server is stopping"), 1);
  api->close();
  EXPECT_EQ(other->NextText(), "<closed>");
  EXPECT_EQ(log.Count("API::2 more writes refused while the server stopped"), 1);
}

// Two hosts hold every slot with connections that asked for values. A host
// at its share gets no more, and neither does a host that holds none while
// every connection was served lately: a connection served recently never
// gives way, whatever its host holds. Once not served lately, the one idle
// longest of the host holding the most gives way to a host holding fewer.
// (Before, a connection that sent something in the last minute never gave
// way; then the host holding the most gave way to a host holding none
// however recently it was served.)
TEST_F(TextApiDaemon, AtTheCapAHostHoldingFewerGetsAPlace) {
  api->close();
  host.settings.m_api_config.Edit(
      [](ApiConfig& c) { std::snprintf(c.m_peers, sizeof c.m_peers, "127.0.0.1,127.0.0.2,127.0.0.3"); });
  api->Door().served_recently_ms = 600000;
  ASSERT_EQ(api->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
  port = qv::net_local_port(api->listen_socket.load());
  std::vector<std::unique_ptr<AppTestClient>> held;
  const auto served = [&](const char* source) {
    held.push_back(std::make_unique<AppTestClient>(port, source));
    EXPECT_TRUE(held.back()->Send(std::string("cmd_req_update:1", 17)));
    return held.back()->NextText();
  };
  for (int i = 0; i < CQuorvan_API::kMaxClients; ++i)
    ASSERT_EQ(served(i < CQuorvan_API::kMaxClients / 2 ? "127.0.0.1" : "127.0.0.2"), "cmd_knx_write:1/2/3=0.000000")
        << i;
  AppTestClient at_its_share(port, "127.0.0.2");
  EXPECT_EQ(at_its_share.NextText(), "<closed>");
  EXPECT_TRUE(log.Contains("API::too many connections from 127.0.0.2, refused: 16 from one host at most\n"));
  AppTestClient holding_none(port, "127.0.0.3");
  EXPECT_EQ(holding_none.NextText(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return log.Contains("API::too many connections, refused 127.0.0.3\n"); }));
  api->Door().served_recently_ms = 0;
  EXPECT_EQ(served("127.0.0.3"), "cmd_knx_write:1/2/3=0.000000");
  EXPECT_EQ(held[0]->NextText(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return log.Count("API::127.0.0.1 was idle and gives way to a new connection") == 1; }));
  EXPECT_EQ(served("127.0.0.3"), "cmd_knx_write:1/2/3=0.000000");
  EXPECT_EQ(held[CQuorvan_API::kMaxClients / 2]->NextText(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return log.Count("API::127.0.0.2 was idle and gives way to a new connection") == 1; }));
  EXPECT_TRUE(WaitFor([&] { return api->client_count() == static_cast<std::size_t>(CQuorvan_API::kMaxClients); }));
}

// A program that only takes pushes is served by them: silent connections of
// its own host, more than the host's share of connections never served,
// make one of them give way, not the program. (Before, it had never had a
// command served, and the eighth silent one closed it.)
TEST_F(TextApiDaemon, AProgramThatOnlyTakesPushesKeepsItsPlace) {
  auto program = Connect();
  Route(7.5);
  ASSERT_EQ(program->NextText(), "cmd_knx_write:1/2/3=7.500000");
  std::vector<std::unique_ptr<AppTestClient>> silent;
  for (int i = 0; i < qv::Door_Limits(qv::Door::kTextApi).waiting_per_host; ++i) silent.push_back(Connect());
  AppTestClient one_more(port);
  EXPECT_EQ(silent[0]->NextText(), "<closed>");
  EXPECT_TRUE(WaitFor([&] { return log.Contains("API::127.0.0.1 has had no command served and gives way"); }));
  Route(7.5);
  EXPECT_EQ(program->NextText(), "cmd_knx_write:1/2/3=7.500000");
}

// Over UDP a sender gets the pushes once a command of it was served. A
// datagram that is no command makes nobody a sender: 17 of them from other
// ports of the sender's address push the sender out of nothing. (Before,
// each became a push target, and the list's bound dropped the sender.)
TEST_F(TextApiDaemon, OverUdpADatagramThatIsNoCommandMakesNobodyASender) {
  api->close();
  host.settings.m_api_config.Edit([](ApiConfig& c) { c.m_protokoll_net = 1; });
  ASSERT_EQ(api->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
  sockaddr_in to{};
  qv::net_address("127.0.0.1", qv::net_local_port(api->listen_socket.load()), to);
  const auto receive = [](int fd) {
    char buf[64] = {};
    if (qv::net_wait_readable(fd, 10000) != 1 || ::recv(fd, buf, sizeof buf - 1, 0) <= 0) return std::string();
    return std::string(buf);
  };
  const int sender = qv::net_udp_socket(nullptr, 0, false);
  ASSERT_GE(sender, 0);
  ASSERT_TRUE(qv::net_udp_send(nullptr, sender, to, "cmd_req_update:1", 16));
  ASSERT_EQ(receive(sender), "cmd_knx_write:1/2/3=0.000000");
  std::vector<int> others;
  for (std::size_t i = 0; i <= CQuorvan_API::kMaxUdpPeers; ++i) {
    others.push_back(qv::net_udp_socket(nullptr, 0, false));
    ASSERT_TRUE(qv::net_udp_send(nullptr, others.back(), to, "no command", 10));
  }
  // A write to no unit is no command served either; its line says that
  // the datagrams before it were read.
  ASSERT_TRUE(qv::net_udp_send(nullptr, others.back(), to, "cmd_knx_write:9/9/9=1", 21));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("API::on_data_read_server - unknown address"); }));
  EXPECT_EQ(api->client_count(), 1u);
  Route(7.5);
  EXPECT_EQ(receive(sender), "cmd_knx_write:1/2/3=7.500000");
  for (int fd : others) ::close(fd);
  ::close(sender);
}

// A re-initialisation (a close that a start follows) keeps the listener and
// the UDP socket: a client that connects, or a datagram that comes, while
// the server is closed is served after the start, on the same port.
// (Before, the port was closed meanwhile: the client was refused, the
// datagram lost.)
TEST_F(TextApiDaemon, AReinitialisationKeepsTheSocketAndWhatWaitsInIt) {
  api->close();
  AppTestClient waiting(port);
  ASSERT_TRUE(waiting.Connected());
  ASSERT_TRUE(waiting.Send(std::string("cmd_req_update:1", 17)));
  ASSERT_EQ(api->start(), 1);
  EXPECT_EQ(waiting.NextText(), "cmd_knx_write:1/2/3=0.000000");
  ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
  EXPECT_EQ(qv::net_local_port(api->listen_socket.load()), port);

  api->close();
  host.settings.m_api_config.Edit([](ApiConfig& c) { c.m_protokoll_net = 1; });
  ASSERT_EQ(api->start(), 1);
  // The kept TCP socket is for another kind: it goes, said.
  ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
  EXPECT_TRUE(log.Contains("API::socket_close - TCP port " + std::to_string(port) + " not listened to for "));
  const int udp_port = qv::net_local_port(api->listen_socket.load());
  api->close();
  const int sender = qv::net_udp_socket(nullptr, 0, false);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  qv::net_address("127.0.0.1", udp_port, to);
  ASSERT_TRUE(qv::net_udp_send(nullptr, sender, to, "cmd_req_update:1", 16));
  ASSERT_EQ(api->start(), 1);
  char buf[64] = {};
  ASSERT_EQ(qv::net_wait_readable(sender, 10000), 1);
  EXPECT_GT(::recv(sender, buf, sizeof buf - 1, 0), 0);
  EXPECT_STREQ(buf, "cmd_knx_write:1/2/3=0.000000");
  ::close(sender);
}

// A close begins with its flag and wakes the UDP reader only once the
// worker has stopped: a datagram the reader reads in between is in hand,
// and is handled like any other. At a re-initialisation or the module's
// restart its write is routed, once (it does not wait in the kept socket
// for the next reader); at the stop it is refused, said. (Before, the
// reader threw it away without a word: a program writing every 0.5 ms lost
// a write at one re-initialisation in two.)
TEST_F(TextApiDaemon, ADatagramReadAsTheCloseBeganIsHandledNotLost) {
  struct InHand {
    const char* close;
    bool stop;
  };
  for (const InHand& c : {InHand{"a re-initialisation or the module's restart", false}, InHand{"the stop", true}}) {
    SCOPED_TRACE(c.close);
    std::unique_ptr<UdpPeer> program;
    uint16_t udp_port = 0;
    // The reader looks at the close's flag between datagrams: one that
    // leaves before the write came leaves it waiting in the socket, and
    // that try shows nothing (the write goes, unread, with the socket).
    bool in_hand = false;
    for (int attempt = 0; attempt < 20 && !in_hand; ++attempt) {
      api->close();
      host.Clear();
      host.doors_shut = false;
      host.stopping = false;
      host.settings.m_api_config.Edit([](ApiConfig& cfg) { cfg.m_protokoll_net = 1; });
      ASSERT_EQ(api->start(), 1);
      ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
      // A second descriptor of the reader's socket: its queue stays
      // readable when the stop closes the reader's.
      const int watch = ::dup(api->listen_socket.load());
      ASSERT_GE(watch, 0);
      program = std::make_unique<UdpPeer>();
      udp_port = static_cast<uint16_t>(qv::net_local_port(watch));
      // A request answered: the reader is in its loop.
      const std::string ready = "cmd_req_update:1";
      ASSERT_TRUE(program->SendTo(udp_port, ready.data(), ready.size()));
      ASSERT_FALSE(program->Receive().empty());
      host.doors_shut = c.stop;
      host.stopping = c.stop;
      const int left = log.Count("API::thread_socket_read_udp - leave");
      const int lost = log.Count("not read, lost");
      api->closing = 1;  // the close has begun; the reader is not woken yet
      const std::string write = "cmd_knx_write:1/2/3=4";
      ASSERT_TRUE(program->SendTo(udp_port, write.data(), write.size()));
      // The reader has left and handed its socket back.
      ASSERT_TRUE(WaitFor([&] { return log.Count("API::thread_socket_read_udp - leave") > left; }));
      char rest[64];
      // A write the reader left unread is still in the socket, or, at the
      // stop, was said lost as the socket closed.
      in_hand = ::recv(watch, rest, sizeof rest, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                log.Count("not read, lost") == lost;
      ::close(watch);
    }
    ASSERT_TRUE(in_hand);
    api->close();
    if (c.stop) {
      EXPECT_EQ(log.Count("API::write to 1/2/3 refused: the server is stopping"), 1);
    } else {
      ASSERT_EQ(host.RoutedCount(), 1u);
      EXPECT_DOUBLE_EQ(eis_decode(EIS_5, std::as_const(host.RoutedTelegrams()[0].t.data), 0), 4.0);
      ASSERT_EQ(api->start(), 1);
      ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
      const std::string ask = "cmd_req_update:1";
      ASSERT_TRUE(program->SendTo(udp_port, ask.data(), ask.size()));
      EXPECT_FALSE(program->Receive().empty());  // served: the write before it was read already
      EXPECT_EQ(host.RoutedCount(), 1u);
    }
    host.doors_shut = false;
    host.stopping = false;
  }
}

// A datagram longer than the reader's buffer is dropped, said: its head
// served as a whole would be a command cut short. (Before, the first 4095
// bytes were served.)
TEST_F(TextApiDaemon, ADatagramLongerThanTheBufferIsDroppedNotServedCut) {
  api->close();
  host.settings.m_api_config.Edit([](ApiConfig& cfg) { cfg.m_protokoll_net = 1; });
  ASSERT_EQ(api->start(), 1);
  ASSERT_TRUE(WaitFor([&] { return api->listen_socket.load() >= 0; }));
  const uint16_t udp_port = static_cast<uint16_t>(qv::net_local_port(api->listen_socket.load()));
  UdpPeer program;
  std::string longer = "cmd_knx_write:1/2/3=4\n";
  longer.resize(5000, ' ');
  ASSERT_TRUE(program.SendTo(udp_port, longer.data(), longer.size()));
  EXPECT_TRUE(
      WaitFor([&] { return log.Contains("API::datagram of 5000 bytes from 127.0.0.1 dropped: longer than 4095"); }));
  const std::string ask = "cmd_req_update:1";
  ASSERT_TRUE(program.SendTo(udp_port, ask.data(), ask.size()));
  EXPECT_FALSE(program.Receive().empty());
  EXPECT_EQ(host.RoutedCount(), 0u);
}

TEST_F(TextApiDaemon, ACloseEndsEveryConnectionAndItsThread) {
  auto first = Connect();
  auto second = Connect();
  api->close();
  EXPECT_EQ(first->NextText(), "<closed>");
  EXPECT_EQ(second->NextText(), "<closed>");
  EXPECT_EQ(api->client_count(), 0u);
  EXPECT_EQ(api->listen_socket.load(), -1);
  EXPECT_EQ(log.Count("API::error Threads still running!"), 0);
  // Close waited for both threads; the host's close lines come one a minute.
  EXPECT_EQ(log.Count("API::connection closed: 127.0.0.1"), 1);
}

// The text API over UDP as a receiver: a program on this host writes the
// value i to 1/2/3 with datagram i.
class ApiReceiverRig : public ReceiverRig {
 public:
  ApiReceiverRig() { host.settings.m_eib_units.Replace({AppTestUnit("Temp", EIS_5)}); }
  CQuorvan_DAEMOND& Daemon() override { return m_api; }
  uint16_t Free_Port() override { return UdpPeer::FreePort(); }
  void Listen(uint16_t port) override {
    host.settings.m_api_config.Edit([port](ApiConfig& c) {
      c.m_use_it = 1;
      c.m_port = port;
      c.m_protokoll_net = 1;
      std::snprintf(c.m_peers, sizeof c.m_peers, "127.0.0.1");
    });
    ASSERT_EQ(m_api.start(), 1);
    ASSERT_TRUE(WaitFor([&] { return m_api.listen_socket.load() >= 0; }));
  }
  // An app server's start that leaves it closed says 1; a receiver's says 0.
  int Switch_Off() override {
    host.settings.m_api_config.Edit([](ApiConfig& c) { c.m_use_it = 0; });
    return m_api.start() == 1 ? 0 : -1;
  }
  void Send(uint16_t port, int i) override {
    const std::string write = "cmd_knx_write:1/2/3=" + std::to_string(i);
    ASSERT_TRUE(m_program.SendTo(port, write.data(), write.size()));
  }
  std::vector<int> Routed() override {
    std::vector<int> out;
    for (const auto& r : host.RoutedTelegrams())
      out.push_back(static_cast<int>(eis_decode(EIS_5, std::as_const(r.t.data), 0)));
    return out;
  }
  bool Busy() const override { return true; }

 private:
  UdpPeer m_program;
  CQuorvan_API m_api{host};
};

INSTANTIATE_TEST_SUITE_P(TextApi, KeptReceiver, ::testing::Values(ReceiverRowFor<ApiReceiverRig>("API")),
                         ReceiverRowName);

}  // namespace
