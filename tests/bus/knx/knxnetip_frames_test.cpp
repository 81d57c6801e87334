// KNXnet/IP tunnelling frames: the datagrams we send, byte for byte, and
// which received datagrams and cEMI frames are taken or refused, and why.
#include "bus/knx/knxnetip_frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using R = KnxNetIpResult;

// Builds a record with memcpy, and data.size() is independent of len. In the cases here data holds
// len - 1 bytes, and the frame is 10 + len bytes: len 2 with {0x7F} gives the 12-byte frame below.
// For an empty vector the copy is skipped, so nothing is read through its data pointer.
TelegramRecord Telegram(uint8_t cmd, const uint8_t (&src)[3], const uint8_t (&dst)[3], uint8_t len, Bytes data) {
  TelegramRecord t;
  Netvar_Init(t, cmd);
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, dst);
  t.len = len;
  if (!data.empty()) memcpy(t.data, data.data(), data.size());
  return t;
}

template <class M>
Bytes Packet(const M& m) {
  // 64 bytes is more than any message built here needs. ToPacket returns 0 when its buffer is too
  // small, so an empty result means the message did not fit.
  uint8_t buf[64];
  const std::size_t n = m.ToPacket(buf, sizeof buf);
  return Bytes(buf, buf + n);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Total length counts the 6-byte header itself: an ack's 4-byte body gives 6 + 4 = 10, written
// 0x00 0x0A.
Bytes Datagram(uint16_t service, const Bytes& body) {
  const std::size_t total = 6 + body.size();
  return Cat({{0x06, 0x10, uint8_t(service >> 8), uint8_t(service), uint8_t(total >> 8), uint8_t(total)}, body});
}

// kLocalHpai is the same endpoint as bytes: structure length 8, protocol byte 0x01, then the
// address and port, most significant byte first.
const KnxNetIpHpai kLocal = {0xC0A8010A, 0x1234};  // 192.168.1.10:4660
const Bytes kLocalHpai = {0x08, 0x01, 0xC0, 0xA8, 0x01, 0x0A, 0x12, 0x34};

TEST(KnxNetIpFrames, SentMessagesHaveTheirExactBytes) {
  KnxNetIpTunnellingAck ack;
  ack.channel = 0xCC;
  ack.sequence = 7;
  // 0x0A = 10: the 6-byte header and a 4-byte connection header of length, channel, sequence and
  // status.
  EXPECT_EQ(Packet(ack), (Bytes{0x06, 0x10, 0x04, 0x21, 0x00, 0x0A, 0x04, 0xCC, 0x07, 0x00}));

  KnxNetIpConnectRequest connect;
  connect.control = kLocal;
  connect.data = kLocal;
  // 0x1A = 26: header 6, two endpoints of 8 each, and the 4-byte block 04 04 02 00.
  EXPECT_EQ(Packet(connect),
            Cat({{0x06, 0x10, 0x02, 0x05, 0x00, 0x1A}, kLocalHpai, kLocalHpai, {0x04, 0x04, 0x02, 0x00}}));

  KnxNetIpChannelRequest state;
  state.channel = 5;
  state.control = kLocal;
  // 0x10 = 16: header 6, channel, a zero byte, then the 8-byte endpoint.
  EXPECT_EQ(Packet(state), Cat({{0x06, 0x10, 0x02, 0x07, 0x00, 0x10, 0x05, 0x00}, kLocalHpai}));
  // The same fields under another service: only bytes 2 and 3 of the packet change.
  state.service = KNXNETIP_DISCONNECT_REQUEST;
  EXPECT_EQ(Packet(state), Cat({{0x06, 0x10, 0x02, 0x09, 0x00, 0x10, 0x05, 0x00}, kLocalHpai}));

  // One byte short of the ack's 10, so nothing is written and 0 is returned.
  uint8_t small[9];
  EXPECT_EQ(ack.ToPacket(small, sizeof small), 0u);
}

TEST(KnxNetIpFrames, TunnellingRequestOfAWrite) {
  const TelegramRecord t = Telegram(CMD_WRITE, {1, 1, 250}, {1, 2, 3}, 2, {0x7F});
  uint8_t cemi[kCemiMaxSize];
  const std::size_t n = cemi_from_telegram(t, cemi, sizeof cemi);
  ASSERT_EQ(n, 12u);
  KnxNetIpTunnellingRequest req;
  req.channel = 5;
  req.sequence = 0;
  req.cemi = cemi;
  req.cemi_size = n;
  // 0x16 = 22 = 6 + 4 + 12. 0x11FA is source 1.1.250 (1 << 4 | 1, then 250). 0x0A03 is 1/2/3 (1 <<
  // 3 | 2, then 3). 0x02 is len, and 0x00 0x80 then 0x7F carry the write and its value.
  EXPECT_EQ(Packet(req), (Bytes{0x06, 0x10, 0x04, 0x20, 0x00, 0x16, 0x04, 0x05, 0x00, 0x00, 0x11,
                                0x00, 0x8C, 0xE0, 0x11, 0xFA, 0x0A, 0x03, 0x02, 0x00, 0x80, 0x7F}));
}

// Middle 9 does not fit the three bits it gets in 1 << 3 | 2. Length must be between 1 and 15 to
// be taken.
TEST(KnxNetIpFrames, TelegramsThatDoNotFitAFrameAreRefused) {
  struct Case {
    TelegramRecord telegram;
    const char* log;
  } cases[] = {
      {Telegram(CMD_WRITE, {1, 1, 1}, {1, 9, 3}, 2, {1}), "destination 1/9/3 does not fit"},
      {Telegram(CMD_WRITE, {1, 1, 1}, {20, 0, 3}, 2, {1}), "destination 20/0/3 does not fit"},
      {Telegram(CMD_WRITE, {1, 1, 1}, {1, 2, 3}, 0, {}), "data length 0 does not fit"},
      {Telegram(CMD_WRITE, {1, 1, 1}, {1, 2, 3}, 16, {}), "data length 16 does not fit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture log;
    uint8_t cemi[kCemiMaxSize];
    EXPECT_EQ(cemi_from_telegram(c.telegram, cemi, sizeof cemi), 0u);
    EXPECT_TRUE(log.Contains(c.log));
  }
}

// Every reader refuses what does not match the datagram exactly.
TEST(KnxNetIpFrames, ReceivedDatagramsAreCheckedBeforeUse) {
  const Bytes ack = {0x06, 0x10, 0x04, 0x21, 0x00, 0x0A, 0x04, 0x05, 0x03, 0x00};
  const Bytes state_rsp = Datagram(KNXNETIP_CONNECTIONSTATE_RESPONSE, {0x05, 0x26});
  const Bytes disc_req = Datagram(KNXNETIP_DISCONNECT_REQUEST, Cat({{0x05, 0x00}, kLocalHpai}));
  const Bytes crd = {0x04, 0x04, 0x11, 0xFF};
  const Bytes conn_ok = Datagram(KNXNETIP_CONNECT_RESPONSE, Cat({{0x05, 0x00}, kLocalHpai, crd}));

  enum Reader { kAck, kStateRsp, kDiscReq, kDiscRsp, kConnRsp, kTunReq };
  // Each reader gets a fresh message and only the result is compared, so one table can cover every
  // reader.
  auto run = [](Reader r, const Bytes& in) {
    switch (r) {
      case kAck: {
        KnxNetIpTunnellingAck m;
        return parse_tunnelling_ack(in.data(), in.size(), m);
      }
      case kStateRsp: {
        KnxNetIpChannelResponse m;
        return parse_connectionstate_response(in.data(), in.size(), m);
      }
      case kDiscReq: {
        KnxNetIpChannelRequest m;
        return parse_disconnect_request(in.data(), in.size(), m);
      }
      case kDiscRsp: {
        KnxNetIpChannelResponse m;
        return parse_disconnect_response(in.data(), in.size(), m);
      }
      case kConnRsp: {
        KnxNetIpConnectResponse m;
        return parse_connect_response(in.data(), in.size(), m);
      }
      case kTunReq: {
        KnxNetIpTunnellingRequest m;
        return parse_tunnelling_request(in.data(), in.size(), m);
      }
    }
    // Reached only for a value outside the enum.
    return R::kOk;
  };
  // Each copy changes one byte of a valid datagram, so only that byte explains the refusal. Here
  // the header says 11 while 10 bytes came.
  Bytes wrong_total = ack;
  wrong_total[5] = 0x0B;
  Bytes bad_version = ack;
  bad_version[1] = 0x20;
  Bytes bad_conn_header = ack;
  bad_conn_header[6] = 0x05;
  // In conn_ok, bytes 6 and 7 are channel and status and 8 to 15 the endpoint, so byte 16 is the
  // data block's length byte.
  Bytes bad_crd = conn_ok;
  bad_crd[16] = 0x05;
  // In disc_req, byte 8 is the endpoint's length byte, 8 changed to 7.
  Bytes bad_hpai = disc_req;
  bad_hpai[8] = 0x07;

  struct Case {
    const char* name;
    Reader reader;
    Bytes in;
    R result;
  } cases[] = {
      {"ack", kAck, ack, R::kOk},
      {"empty", kAck, {}, R::kTooShort},
      {"five bytes", kAck, Bytes(ack.begin(), ack.begin() + 5), R::kTooShort},
      {"header says more than came", kAck, Bytes(ack.begin(), ack.end() - 1), R::kLengthMismatch},
      {"header says less than came", kAck, wrong_total, R::kLengthMismatch},
      {"two datagrams in one buffer", kAck, Cat({ack, ack}), R::kLengthMismatch},
      {"protocol version", kAck, bad_version, R::kBadHeader},
      {"connection header length", kAck, bad_conn_header, R::kBadStructure},
      {"other service", kAck, state_rsp, R::kWrongService},
      {"ack body too long", kAck, Datagram(KNXNETIP_TUNNELLING_ACK, {0x04, 0x05, 0x03, 0x00, 0x00}), R::kBadSize},
      {"connection state response", kStateRsp, state_rsp, R::kOk},
      {"connection state response too long", kStateRsp,
       Datagram(KNXNETIP_CONNECTIONSTATE_RESPONSE, {0x05, 0x00, 0x00}), R::kBadSize},
      {"connection state response too short", kStateRsp, Datagram(KNXNETIP_CONNECTIONSTATE_RESPONSE, {0x05}),
       R::kBadSize},
      {"disconnect request", kDiscReq, disc_req, R::kOk},
      {"disconnect request without endpoint", kDiscReq, Datagram(KNXNETIP_DISCONNECT_REQUEST, {0x05, 0x00}),
       R::kBadSize},
      {"disconnect request endpoint length", kDiscReq, bad_hpai, R::kBadStructure},
      {"disconnect response", kDiscRsp, Datagram(KNXNETIP_DISCONNECT_RESPONSE, {0x05, 0x00}), R::kOk},
      {"connect response", kConnRsp, conn_ok, R::kOk},
      {"connect refused without endpoint", kConnRsp, Datagram(KNXNETIP_CONNECT_RESPONSE, {0x00, 0x24}), R::kOk},
      {"connect accepted without endpoint", kConnRsp, Datagram(KNXNETIP_CONNECT_RESPONSE, {0x05, 0x00}), R::kBadSize},
      {"connect response data length", kConnRsp, bad_crd, R::kBadStructure},
      {"connect response cut in the endpoint", kConnRsp,
       Datagram(KNXNETIP_CONNECT_RESPONSE, {0x05, 0x00, 0x08, 0x01, 0xC0}), R::kTooShort},
      {"tunnelling request without cEMI", kTunReq, Datagram(KNXNETIP_TUNNELLING_REQUEST, {0x04, 0x05, 0x00, 0x00}),
       R::kTooShort},
  };
  // SCOPED_TRACE names the failing case, since all cases share one EXPECT_EQ.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.reader, c.in), c.result);
  }
}

TEST(KnxNetIpFrames, ParsedFieldsAreTheDatagramsOwn) {
  // The data block's last two bytes, 0x11 0xFF, become individual_address.
  const Bytes conn = Datagram(KNXNETIP_CONNECT_RESPONSE, Cat({{0x05, 0x00}, kLocalHpai, {0x04, 0x04, 0x11, 0xFF}}));
  KnxNetIpConnectResponse c;
  ASSERT_EQ(parse_connect_response(conn.data(), conn.size(), c), R::kOk);
  EXPECT_EQ(c.channel, 5);
  EXPECT_EQ(c.status, 0);
  EXPECT_TRUE(c.has_data);
  EXPECT_EQ(c.data.ip, kLocal.ip);
  EXPECT_EQ(c.data.port, kLocal.port);
  EXPECT_EQ(c.individual_address[0], 0x11);
  EXPECT_EQ(c.individual_address[1], 0xFF);

  const Bytes req = Datagram(KNXNETIP_TUNNELLING_REQUEST, {0x04, 0x05, 0x07, 0x00, 0x29, 0x00});
  KnxNetIpTunnellingRequest t;
  ASSERT_EQ(parse_tunnelling_request(req.data(), req.size(), t), R::kOk);
  EXPECT_EQ(t.channel, 5);
  EXPECT_EQ(t.sequence, 7);
  ASSERT_EQ(t.cemi_size, 2u);
  // cemi points into the input buffer at 6 + 4 = 10 and is not copied, so the buffer must outlive
  // the parsed request.
  EXPECT_EQ(t.cemi, req.data() + 10);
}

// A write from 1.1.5 to 1/2/3 of 0x7F as a server indicates it.
const Bytes kIndication = {0x29, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x02, 0x00, 0x80, 0x7F};

TEST(KnxNetIpFrames, OnlyGroupIndicationsBecomeTelegrams) {
  // Length byte 3 and its three bytes come before the control fields, which must still be found
  // behind them.
  Bytes with_info = {0x29, 0x03, 0x03, 0x01, 0xAA};  // one 3-byte additional information block
  with_info.insert(with_info.end(), kIndication.begin() + 2, kIndication.end());
  Bytes confirmation = kIndication;
  confirmation[0] = CEMI_L_DATA_CON;
  Bytes individual = kIndication;
  // 0xE0 becomes 0x60: clearing the top bit turns the destination into a device address.
  individual[3] = 0x60;
  Bytes no_value = {0x29, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x00, 0x00};
  Bytes main17 = kIndication;
  // 0x89 >> 3 = 17, above the main groups taken.
  main17[6] = 0x89;
  // Length 0x10 = 16 against the 15 a record holds. The 15 zeros make the frame complete, so only
  // the length is at fault.
  Bytes too_long = {0x29, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x10, 0x00, 0x80};
  too_long.resize(too_long.size() + 15, 0x00);
  // The additional information claims 0x20 = 32 bytes in a 12-byte frame.
  Bytes info_past_end = {0x29, 0x20, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x02, 0x00, 0x80, 0x7F};
  Bytes trailing = kIndication;
  trailing.push_back(0x00);

  struct Case {
    const char* name;
    Bytes in;
    R result;
  } cases[] = {
      {"indication", kIndication, R::kOk},
      {"additional information is skipped", with_info, R::kOk},
      {"confirmation of our own send", confirmation, R::kNotIndication},
      {"property read", {0xFC, 0x00, 0x00, 0x01, 0x01, 0x10, 0x01}, R::kNotLData},
      {"to a device", individual, R::kNotGroup},
      {"no application byte", no_value, R::kNoValue},
      {"main group 17", main17, R::kInternalMain},
      {"more data than a record holds", too_long, R::kTooLong},
      {"additional information past the end", info_past_end, R::kTooShort},
      {"length byte short of the frame", trailing, R::kBadSize},
      {"length byte beyond the frame", Bytes(kIndication.begin(), kIndication.end() - 1), R::kTooShort},
      {"message code alone", {0x29}, R::kTooShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TelegramRecord t;
    EXPECT_EQ(parse_cemi_ldata(c.in.data(), c.in.size(), t), c.result);
    // On success the fields match kIndication. On any refusal len is 0, so a refused frame never
    // leaves data behind.
    if (c.result == R::kOk) {
      EXPECT_EQ(Bytes(t.src_addr, t.src_addr + 3), (Bytes{1, 1, 5}));
      EXPECT_EQ(Bytes(t.dst_addr, t.dst_addr + 3), (Bytes{1, 2, 3}));
      EXPECT_EQ(t.cmd, CMD_WRITE);
      EXPECT_EQ(t.len, 2);
      EXPECT_EQ(t.data[0], 0x7F);
      EXPECT_EQ(t.from, FROM_EIBD);
    } else {
      EXPECT_EQ(t.len, 0);
    }
  }
}

TEST(KnxNetIpFrames, SentTelegramsReadBackUnchanged) {
  // The extremes taken: destination 15/7/255, source 15.15.255, length 15 with 14 data bytes, and
  // a read and a response with only one byte.
  const TelegramRecord sent[] = {
      Telegram(CMD_READ, {1, 1, 250}, {15, 7, 255}, 1, {0}),
      Telegram(CMD_RESPONSE, {15, 15, 255}, {0, 0, 1}, 1, {0x3F}),
      Telegram(CMD_WRITE, {1, 2, 3}, {3, 1, 9}, 3, {0x0C, 0x33}),
      Telegram(CMD_WRITE, {1, 2, 3}, {3, 1, 9}, 15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}),
  };
  for (const TelegramRecord& s : sent) {
    uint8_t cemi[kCemiMaxSize];
    const std::size_t n = cemi_from_telegram(s, cemi, sizeof cemi);
    ASSERT_EQ(n, 10u + s.len);
    // The frame is built as a request. Its code is replaced by the indication code, the only
    // L_Data code the cases above see taken.
    cemi[0] = CEMI_L_DATA_IND;
    TelegramRecord t;
    ASSERT_EQ(parse_cemi_ldata(cemi, n, t), R::kOk);
    EXPECT_EQ(Bytes(t.src_addr, t.src_addr + 3), Bytes(s.src_addr, s.src_addr + 3));
    EXPECT_EQ(Bytes(t.dst_addr, t.dst_addr + 3), Bytes(s.dst_addr, s.dst_addr + 3));
    EXPECT_EQ(t.cmd, s.cmd);
    EXPECT_EQ(t.len, s.len);
    // The whole data array is compared, so bytes past len must come back unchanged too.
    EXPECT_EQ(Bytes(t.data, t.data + kTelegramDataSize), Bytes(s.data, s.data + kTelegramDataSize));
  }
}

}  // namespace
