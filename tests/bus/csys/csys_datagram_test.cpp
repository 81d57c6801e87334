// CODESYS datagrams: the bytes a controller expects from us, the checks a
// received datagram must pass, and whom a peer address stands for.
#include "bus/csys/csys_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus/csys/csys_peers.h"

namespace {

// A write of 21.5 (EIS 5) from 1.1.250 to 145/0/1.
TelegramRecord sample_telegram() {
  // Fields in the order the datagram carries them after its header: source 1.1.250, EIS type 5,
  // destination 145/0/1, origin, command, data length 3, then the data bytes.
  return TelegramRecord{{1, 1, 250}, 5, {145, 0, 1}, FROM_CSYSD, CMD_WRITE, 3, {0x0C, 0x1A}};
}

// What a controller sends: list index 1231, the given length field.
std::vector<uint8_t> from_controller(std::size_t size, uint16_t length_field, uint16_t list_index = 1231) {
  // Starts from a well-formed datagram built with counter 9, so each case below differs from a
  // good one only in what this helper sets.
  uint8_t d[kCsysDatagramSize];
  CSYS_build_datagram(sample_telegram(), 9, d);
  std::vector<uint8_t> v(d, d + sizeof d);
  // The list index is little-endian at bytes 8 and 9, as LayoutByOffset shows: 1232 goes out as
  // 0xD0, 0x04.
  v[8] = static_cast<uint8_t>(list_index);
  v[9] = static_cast<uint8_t>(list_index >> 8);
  // The length field at bytes 14 and 15 is set apart from the real size, so a case can make the
  // two agree or disagree.
  v[14] = static_cast<uint8_t>(length_field);
  v[15] = static_cast<uint8_t>(length_field >> 8);
  // Cuts the datagram or pads it with 0xAA: size 60 appends 16 padding bytes to the 44 built ones,
  // and size 15 keeps only the low byte of the length field.
  v.resize(size, 0xAA);
  return v;
}

TEST(CsysDatagram, LayoutByOffset) {
  uint8_t d[kCsysDatagramSize];
  // Counter 0x0102 lands at bytes 16 and 17 low byte first (0x02, 0x01), the same little-endian
  // order as the list index and the length.
  CSYS_build_datagram(sample_telegram(), 0x0102, d);
  // The 44 bytes are a 20-byte header plus a 24-byte telegram; the header's item count is 24, its
  // total length 44, and the telegram's unused data bytes are zero.
  const std::vector<uint8_t> expected = {
      0x00, '-',  'S',  '3',                     // identity
      0,    0,    0,    0,                       // 0
      0xD0, 0x04, 0,    0,                       // list index 1232, sub-index
      24,   0,    44,   0,                       // item count, total length
      0x02, 0x01, 0,    0,                       // counter, 0
      1,    1,    250,  5,    145, 0, 1, FROM_CSYSD, CMD_WRITE, 3,  // telegram
      0x0C, 0x1A, 0,    0,    0,   0, 0, 0,          0,         0, 0, 0, 0, 0,
  };
  EXPECT_EQ(std::vector<uint8_t>(d, d + sizeof d), expected);
}

TEST(CsysDatagram, ControllerTelegramsComeFromTheLink) {
  const std::vector<uint8_t> d = from_controller(44, 44);
  CsysDatagram got;
  ASSERT_EQ(CSYS_parse_datagram(d.data(), d.size(), got), CsysParseResult::kOk);
  // 9 is the counter from_controller builds with; the parser takes it from bytes 16 and 17.
  EXPECT_EQ(got.counter, 9);
  TelegramRecord want = sample_telegram();
  want.from = FROM_CSYSD;
  EXPECT_EQ(std::memcmp(&got.telegram, &want, sizeof want), 0);
}

TEST(CsysDatagram, MalformedDatagramsAreDropped) {
  std::vector<uint8_t> two = from_controller(44, 44);
  const std::vector<uint8_t> second = from_controller(44, 44);
  // 88 bytes whose length field says 44: the parser refuses the whole as a wrong length rather
  // than taking the first datagram.
  two.insert(two.end(), second.begin(), second.end());
  std::vector<uint8_t> other_identity = from_controller(44, 44);
  other_identity[1] = 'E';
  // The expected results show the order of the checks: identity first, so an empty datagram fails
  // on identity; then the length field against the bytes received; then the size against 44; then
  // the list index, where 1232 and 0 both fail.
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    CsysParseResult result;
  } cases[] = {
      {"empty", {}, CsysParseResult::kWrongIdentity},
      {"identity cut", {0x00, '-', 'S'}, CsysParseResult::kWrongIdentity},
      {"another link's identity", other_identity, CsysParseResult::kWrongIdentity},
      {"length field cut", from_controller(15, 0), CsysParseResult::kWrongLength},
      {"length field says 45", from_controller(44, 45), CsysParseResult::kWrongLength},
      {"length field says 43", from_controller(44, 43), CsysParseResult::kWrongLength},
      {"short with its own length", from_controller(30, 30), CsysParseResult::kWrongSize},
      {"header only", from_controller(20, 20), CsysParseResult::kWrongSize},
      {"long with its own length", from_controller(60, 60), CsysParseResult::kWrongSize},
      {"two datagrams in one", two, CsysParseResult::kWrongLength},
      {"our own list index", from_controller(44, 44, 1232), CsysParseResult::kWrongListIndex},
      {"list index 0", from_controller(44, 44, 0), CsysParseResult::kWrongListIndex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsysDatagram got;
    // No case carries counter 77, so a parser that wrote into the output before refusing would be
    // caught.
    got.counter = 77;
    EXPECT_EQ(CSYS_parse_datagram(c.datagram.data(), c.datagram.size(), got), c.result);
    EXPECT_EQ(got.counter, 77) << "written although refused";
  }
}

uint32_t ip(const char* dotted) {
  // Zero-initialised, so a string inet_pton cannot parse gives 0; the result is in host byte order
  // so it can be compared with masks numerically.
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return ntohl(a.s_addr);
}

TEST(CsysPeers, SendersAPeerStandsFor) {
  // Each local network is its address, mask and broadcast in host order; a broadcast of 0 marks an
  // interface that has none.
  const std::vector<CsysLocalNet> nets = {
      {ip("192.168.10.5"), ip("255.255.255.0"), ip("192.168.10.255")},
      {ip("10.1.0.7"), ip("255.255.254.0"), ip("10.1.1.255")},
      {ip("127.0.0.1"), ip("255.0.0.0"), 0},  // loopback: no broadcast
  };
  struct Case {
    const char* peer;
    const char* sender;
    bool taken;
  } cases[] = {
      {"192.168.10.20", "192.168.10.20", true},   // one controller: only itself
      {"192.168.10.20", "192.168.10.21", false},
      {"192.168.10.255", "192.168.10.99", true},  // the broadcast of an interface: its network
      {"192.168.10.255", "192.168.11.99", false},
      {"10.1.1.255", "10.1.0.3", true},           // a /23 by its interface, not by its bytes
      {"10.1.1.255", "10.1.2.3", false},
      {"255.255.255.255", "10.1.0.3", true},      // every broadcasting network
      {"255.255.255.255", "192.168.10.3", true},
      {"255.255.255.255", "127.0.0.5", false},
      {"172.16.4.255", "172.16.4.9", true},       // no interface claims it: its trailing bytes
      {"172.16.4.255", "172.16.5.9", false},
      {"127.255.255.255", "127.0.0.9", true},
      {"172.16.255.255", "172.16.200.1", true},
      {"172.16.255.255", "172.17.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " <- " + c.sender);
    // CSYS_sender_ranges turns the peer into ranges against the local networks; CSYS_sender_in
    // then tests one sender against them.
    EXPECT_EQ(CSYS_sender_in(CSYS_sender_ranges(ip(c.peer), nets), ip(c.sender)), c.taken);
  }
}

TEST(CsysPeers, OnlyPeersWithMainGroupAndAddressTakePart) {
  CsysdConfig config{};
  config.PortCodeSys = 17001;
  // Slot i pairs HG[i] with HG_IP[i]; a peer is configured only when both are set, as slots 1 and
  // 2 show.
  config.HG[0] = 145;
  std::snprintf(config.HG_IP[0], sizeof config.HG_IP[0], "192.168.10.255");
  config.HG[1] = 5;  // no address
  std::snprintf(config.HG_IP[2], sizeof config.HG_IP[2], "192.168.10.9");  // no main group
  config.HG[3] = 6;
  std::snprintf(config.HG_IP[3], sizeof config.HG_IP[3], "not an address");
  // 17002 is the send port passed apart from PortCodeSys, and the peers' destination port comes
  // from it, not from the configured 17001.
  const std::vector<CsysPeer> peers = CSYS_peers(config, 17002, {});
  // Unconfigured slots still get an entry, so a peer's index is its slot's index.
  ASSERT_EQ(peers.size(), 16u);
  EXPECT_TRUE(peers[0].configured && peers[0].address_valid);
  EXPECT_EQ(ntohs(peers[0].to.sin_port), 17002);
  EXPECT_FALSE(peers[1].configured);
  EXPECT_FALSE(peers[2].configured);
  EXPECT_TRUE(peers[3].configured);
  // An unparsable address keeps the peer configured but leaves it without sender ranges.
  EXPECT_FALSE(peers[3].address_valid);
  EXPECT_TRUE(peers[3].senders.empty());

  TelegramRecord t{};
  Netvar_Set_Address3(t, 145, 0, 1);
  EXPECT_TRUE(CSYS_peer_takes(peers[0], t));
  EXPECT_FALSE(CSYS_peer_takes(peers[3], t));
  Netvar_Set_Address3(t, 5, 0, 1);
  EXPECT_FALSE(CSYS_peer_takes(peers[1], t));
  // The all-255 destination is taken by each configured peer, even one whose address did not
  // parse, but not by an unconfigured one.
  Netvar_Set_Address3(t, 255, 255, 255);
  EXPECT_TRUE(CSYS_peer_takes(peers[0], t));
  EXPECT_TRUE(CSYS_peer_takes(peers[3], t));
  EXPECT_FALSE(CSYS_peer_takes(peers[1], t));
}

}  // namespace
