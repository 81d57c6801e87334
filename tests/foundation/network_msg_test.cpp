// The client-protocol header is four little-endian words on the wire,
// whatever the host's byte order.
#include "foundation/network_msg.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(NetworkMsgHeader, WireBytesAndBack) {
  const Network_Msg_Header h(25, 0x01020304);
  uint8_t wire[kNetworkMsgHeaderSize];
  h.Store(wire);
  // Every word goes out low byte first: 0x19 is the 25, and 04 03 02 01 is 0x01020304. The bytes
  // 0x72 0x21 read as 0x2172, which is 8562, the cob id.
  const uint8_t golden[kNetworkMsgHeaderSize] = {0x19, 0, 0, 0, 0x04, 0x03, 0x02, 0x01,
                                                 0x72, 0x21, 0, 0, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(wire, golden, sizeof wire));

  // Loading reads the words in the order typ, size, cob_id, size_org, so 0x20 gives size 32 and
  // 0x18 gives size_org 24.
  const uint8_t received[kNetworkMsgHeaderSize] = {0xff, 0xff, 0xff, 0xff, 0x20, 0, 0, 0,
                                                   0x72, 0x21, 0, 0, 0x18, 0, 0, 0};
  const Network_Msg_Header r = Network_Msg_Header::Load(received);
  EXPECT_EQ(r.typ, 0xffffffffu);
  EXPECT_EQ(r.size, 32u);
  EXPECT_EQ(r.cob_id, kNetworkMsgCobId);
  EXPECT_EQ(r.size_org, 24u);
  EXPECT_EQ(Network_Msg_Header().cob_id, 8562u);
}
