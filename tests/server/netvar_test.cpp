// The UDP telegram transport on 127.0.0.1: what goes out, which datagrams
// are handed on, and that closing and re-opening keeps the sender id and
// the sequence. A plain UDP socket plays the other servers.
#include "foundation/netvar.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/netvar_datagram.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_peer.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Builds a one-byte write to a three-part group address. The origin defaults to FROM_EIBD, so
// tests that need another origin must pass it.
TelegramRecord Tgm(uint8_t main, uint8_t middle, uint8_t sub, uint8_t value, uint8_t from = FROM_EIBD) {
  TelegramRecord t{};
  Netvar_Init(t, CMD_WRITE);
  Netvar_Set_Address3(t, main, middle, sub);
  t.src_addr[0] = 1;
  t.src_addr[1] = 1;
  t.src_addr[2] = 250;
  t.eis_typ = 1;
  t.len = 1;
  t.data[0] = value;
  t.from = from;
  return t;
}

std::vector<uint8_t> Datagram(const TelegramRecord& t, uint32_t sender_id, uint16_t seq = 1) {
  uint8_t d[kNetvarDatagramSize];
  NETVAR_build_datagram(t, sender_id, seq, d);
  return std::vector<uint8_t>(d, d + sizeof d);
}

// d[7] is cast before the shift because the byte would otherwise be promoted to int, and shifting
// a value of 128 or more left by 24 overflows int.
uint32_t SenderOf(const std::vector<uint8_t>& d) {
  return d[4] | d[5] << 8 | d[6] << 16 | static_cast<uint32_t>(d[7]) << 24;
}
uint16_t SequenceOf(const std::vector<uint8_t>& d) { return static_cast<uint16_t>(d[16] | d[17] << 8); }

// Record may be called on the receive side while the test thread polls, so every access takes the
// mutex. At returns a copy taken under the lock.
struct Received {
  std::mutex lock;
  std::vector<TelegramRecord> tgms;
  std::size_t Size() {
    std::lock_guard<std::mutex> l(lock);
    return tgms.size();
  }
  TelegramRecord At(std::size_t i) {
    std::lock_guard<std::mutex> l(lock);
    return tgms.at(i);
  }
};

void Record(void* ctx, const TelegramRecord& t, const sockaddr_in&) {
  auto* r = static_cast<Received*>(ctx);
  std::lock_guard<std::mutex> l(r->lock);
  r->tgms.push_back(t);
}

class NetvarTest : public ::testing::Test {
 protected:
  // The transport receives on m_rx_port and sends to the peer's port, so m_peer sees what is sent
  // and feeds datagrams in. The handler is installed before socket_open.
  void SetUp() override {
    m_rx_port = UdpPeer::FreePort();
    m_netvar.set_receive_handler(&Record, &m_received);
    ASSERT_EQ(m_netvar.socket_open("127.0.0.1", m_rx_port, m_peer.Port(), FROM_BROADCAST), 1);
    ASSERT_EQ(m_netvar.is_open(), 1);
  }
  void TearDown() override { m_netvar.socket_close(); }

  // Sends a datagram and then a marker telegram from another server; once
  // the marker is in, everything sent before it has been handled.
  void SendThenMarker(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(m_peer.SendTo(m_rx_port, bytes));
    const std::size_t before = m_received.Size();
    // The marker's value 99 and address 31/7/255 occur in no other telegram sent in this fixture,
    // so the wait below cannot be satisfied by anything else.
    ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(Tgm(31, 7, 255, 99), kOther)));
    ASSERT_TRUE(WaitFor([&] { return m_received.Size() > before && m_received.At(m_received.Size() - 1).data[0] == 99; }));
  }

  static constexpr uint32_t kOther = 0x12345678;
  UdpPeer m_peer;
  uint16_t m_rx_port = 0;
  Received m_received;
  NETVAR m_netvar;
};

TEST_F(NetvarTest, SendsTheTelegramWholeWithRisingSequence) {
  const TelegramRecord t = Tgm(1, 2, 3, 42, FROM_LOGIC);
  ASSERT_EQ(m_netvar.send_tgm(t), 1);
  ASSERT_EQ(m_netvar.send_tgm(t), 1);
  const std::vector<uint8_t> first = m_peer.Receive();
  const std::vector<uint8_t> second = m_peer.Receive();
  ASSERT_EQ(first.size(), kNetvarDatagramSize);
  EXPECT_EQ(std::memcmp(first.data(), "\0EIB", 4), 0);
  EXPECT_EQ(SenderOf(first), NETVAR::own_sender_id());
  // The difference is taken in uint16_t so that a wrap from 0xFFFF to 0 still counts as 1.
  EXPECT_EQ(static_cast<uint16_t>(SequenceOf(second) - SequenceOf(first)), 1);
  uint8_t wire[kTelegramSize];
  telegram_to_wire(t, wire);
  // The payload is the telegram's wire form with its sender-side origin FROM_LOGIC; only the
  // receiving end rewrites it.
  EXPECT_EQ(std::memcmp(first.data() + kNetvarHeaderSize, wire, kTelegramSize), 0);  // `from` included
}

TEST_F(NetvarTest, ReceivedTelegramIsHandedOnAsFromBroadcast) {
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(Tgm(1, 2, 3, 42, FROM_LOGIC), kOther)));
  ASSERT_TRUE(WaitFor([&] { return m_received.Size() == 1; }));
  const TelegramRecord got = m_received.At(0);
  EXPECT_EQ(got.from, FROM_BROADCAST);
  EXPECT_EQ(got.dst_addr[2], 3);
  EXPECT_EQ(got.data[0], 42);
}

TEST_F(NetvarTest, DropsOwnEchoAndBadDatagramsButKeepsOtherBoards) {
  const uint32_t own = NETVAR::own_sender_id();
  std::vector<uint8_t> s3 = Datagram(Tgm(4, 0, 4, 4), kOther);
  std::memcpy(s3.data(), "\0-S3", 4);
  std::vector<uint8_t> long_field = Datagram(Tgm(5, 0, 5, 5), kOther);
  long_field[14] = 45;
  // The length field is set to the cut size of 30, so only the too-short check can reject this
  // one.
  std::vector<uint8_t> short_one = Datagram(Tgm(6, 0, 6, 6), kOther);
  short_one.resize(30);
  short_one[14] = 30;
  std::vector<uint8_t> bad_identity = Datagram(Tgm(7, 0, 7, 7), kOther);
  bad_identity[1] = 'X';

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"own echo", Datagram(Tgm(1, 0, 1, 1), own), false},
      // Another board whose id shares only the low 16 bits with ours.
      {"same low 16 bits", Datagram(Tgm(2, 0, 2, 2), own ^ 0x00010000u), true},
      {"identical board, other id", Datagram(Tgm(3, 0, 3, 3), kOther ^ 1u), true},
      {"identity -S3", s3, true},
      {"length field 45 on 44 bytes", long_field, false},
      {"shorter than a telegram", short_one, false},
      {"unknown identity", bad_identity, false},
      {"over-long datagram", std::vector<uint8_t>(300, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = m_received.Size();
    SendThenMarker(c.bytes);
    // Each case is followed by the marker, so an accepted datagram adds two records and a dropped
    // one adds only the marker.
    ASSERT_EQ(m_received.Size(), before + (c.accepted ? 2 : 1));
    if (c.accepted) {
      // c.bytes[24] is dst_addr[0]: the telegram starts at offset 20, and dst_addr follows three
      // source bytes and the EIS type.
      EXPECT_EQ(m_received.At(before).dst_addr[0], c.bytes[20 + 4]);
    }
  }
}

// Sends 400 bad datagrams (empty ones and ones with a wrong identity) plus the empty ones sent
// with the markers. All of them arrive well within a minute, so exactly one "wrong hdr" line must
// appear. The reader must neither report a receive error nor leave.
TEST_F(NetvarTest, EmptyAndMalformedDatagramsCostALineAMinuteAndEndNoReader) {
  LogCapture log;
  std::vector<uint8_t> bad_identity = Datagram(Tgm(7, 0, 7, 7), kOther);
  bad_identity[1] = 'X';
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(m_peer.SendTo(m_rx_port, {}));
    ASSERT_TRUE(m_peer.SendTo(m_rx_port, bad_identity));
    if (i % 50 == 49) SendThenMarker({});  // paced, so no datagram is lost on the way
  }
  EXPECT_EQ(log.Count("NETVAR::read udp wrong hdr"), 1);
  EXPECT_EQ(log.Count("NETVAR::thread_sock_reader - receive error"), 0);
  EXPECT_EQ(log.Count("NETVAR::thread_sock_reader - leave"), 0);
  EXPECT_EQ(m_netvar.is_open(), 1);
}

// The two ids differ only in bit 16. Both copies arrive, so identical content from distinct
// senders is not merged.
TEST_F(NetvarTest, IdenticalTelegramsFromTwoBoardsAreBothAccepted) {
  const TelegramRecord t = Tgm(9, 1, 9, 1);
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(t, 0x0000A001)));
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(t, 0x0001A001)));
  ASSERT_TRUE(WaitFor([&] { return m_received.Size() == 2; }));
}

// While receiving is off, datagrams are still read but not handed on. The later bad datagram is
// logged, which shows the reader has already passed the first one.
TEST_F(NetvarTest, ReceiveSwitchedOffReadsAndDrops) {
  LogCapture log;
  m_netvar.set_receive_enabled(false);
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(Tgm(1, 1, 1, 1), kOther)));
  // A datagram that is logged shows that the one before it has been read.
  std::vector<uint8_t> bad = Datagram(Tgm(1, 1, 1, 1), kOther);
  bad[1] = 'X';
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, bad));
  ASSERT_TRUE(WaitFor([&] { return log.Contains("NETVAR::read udp wrong hdr\n"); }));
  m_netvar.set_receive_enabled(true);
  SendThenMarker(Datagram(Tgm(2, 2, 2, 2), kOther));
  // The two records are the re-enabled 2/2/2 telegram and the marker. At(0) being address 2 proves
  // the telegram sent while receiving was off was dropped.
  ASSERT_EQ(m_received.Size(), 2u);
  EXPECT_EQ(m_received.At(0).dst_addr[0], 2);
}

TEST_F(NetvarTest, CloseAndReopenKeepSenderIdAndSequence) {
  ASSERT_EQ(m_netvar.send_tgm(Tgm(1, 1, 1, 1)), 1);
  const std::vector<uint8_t> before = m_peer.Receive();

  m_netvar.socket_close();
  m_netvar.socket_close();  // a second close is harmless
  EXPECT_EQ(m_netvar.is_open(), 0);
  // A send while closed returns 0. The check below that the next datagram's sequence is exactly
  // one higher shows this failed send does not use up a sequence number.
  EXPECT_EQ(m_netvar.send_tgm(Tgm(1, 1, 1, 1)), 0);

  ASSERT_EQ(m_netvar.socket_open("127.0.0.1", m_rx_port, m_peer.Port(), FROM_BROADCAST), 1);
  ASSERT_EQ(m_netvar.send_tgm(Tgm(1, 1, 1, 1)), 1);
  const std::vector<uint8_t> after = m_peer.Receive();
  ASSERT_EQ(after.size(), kNetvarDatagramSize);
  EXPECT_EQ(SenderOf(after), SenderOf(before));
  EXPECT_EQ(static_cast<uint16_t>(SequenceOf(after) - SequenceOf(before)), 1);

  // The re-opened receive side works as well.
  ASSERT_TRUE(m_peer.SendTo(m_rx_port, Datagram(Tgm(3, 3, 3, 3), kOther)));
  ASSERT_TRUE(WaitFor([&] { return m_received.Size() == 1; }));
}

// Receive and send ports are the same, so the transport's own datagram comes back to it and must
// be dropped as an echo. It is sent before the other server's datagram, so once value 99 has
// arrived the own one has been handled and the count must be exactly 1.
TEST(NetvarOwnEcho, OwnDatagramsComingBackAreDropped) {
  // Sending to our own receive port is what a broadcast does to the sender.
  const uint16_t port = UdpPeer::FreePort();
  Received received;
  NETVAR netvar;
  netvar.set_receive_handler(&Record, &received);
  netvar.socket_open("127.0.0.1", port, port, FROM_BROADCAST);
  ASSERT_EQ(netvar.send_tgm(Tgm(1, 2, 3, 4)), 1);
  UdpPeer other;
  ASSERT_TRUE(other.SendTo(port, Datagram(Tgm(31, 7, 255, 99), 0x12345678)));
  ASSERT_TRUE(WaitFor([&] { return received.Size() >= 1; }));
  EXPECT_EQ(received.Size(), 1u);
  EXPECT_EQ(received.At(0).data[0], 99);
  netvar.socket_close();
}

}  // namespace
