// Upgrade request and frames of the app server, read the way a connection
// receives them: whole, cut short, too long, or two in one buffer.
#include "server/app_servers/websocket_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies each char of a request into a byte buffer, the form the parsers take; no terminating zero
// is added, so the buffer size is exactly the text's length.
std::vector<uint8_t> bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A client frame: masked with a fixed key unless `masked` is false; the
// length form follows the payload size as RFC 6455 prescribes.
std::vector<uint8_t> client_frame(uint8_t first, const std::string& payload, bool masked = true) {
  // The key of the RFC 6455 section 5.7 sample, so client_frame(0x81, "Hello") yields exactly the
  // bytes of the "rfc sample" case further down.
  static const uint8_t kMask[4] = {0x37, 0xFA, 0x21, 0x3D};
  // The first byte is passed as it stands, FIN bit and opcode together, e.g. 0x81 for a final text
  // frame and 0x89 for a ping.
  std::vector<uint8_t> f{first};
  const uint8_t mask_bit = masked ? 0x80 : 0x00;
  const std::size_t n = payload.size();
  // Up to 125 the length sits in the low seven bits beside the mask bit; 5 masked bytes give 0x85.
  if (n <= 125) {
    f.push_back(static_cast<uint8_t>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    // 126 marks a 16-bit big-endian length; 300 bytes give 126, 0x01, 0x2C.
    f.push_back(mask_bit | 126);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n & 0xFF));
  } else {
    // 127 marks a 64-bit big-endian length, written from the top byte down.
    f.push_back(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>((uint64_t(n) >> shift) & 0xFF));
  }
  // The four key bytes follow every length form and come before the payload.
  if (masked) f.insert(f.end(), kMask, kMask + 4);
  for (std::size_t i = 0; i < n; ++i) {
    // Payload byte i is XORed with key byte i % 4, so 'H' (0x48) becomes 0x48 ^ 0x37 = 0x7F;
    // unmasked frames XOR with 0 and keep the text.
    f.push_back(static_cast<uint8_t>(payload[i]) ^ (masked ? kMask[i % 4] : 0));
  }
  return f;
}

// The handshake request of RFC 6455 section 1.3, ending in the blank line; sizeof counts its
// terminating zero, which is why consumed is compared with sizeof - 1 further down.
const char kRequest[] =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

TEST(WebsocketHandshake, AcceptKeyAndResponseFollowRfc6455) {
  // The sample of RFC 6455 section 1.3.
  EXPECT_EQ(WS_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The answer is the whole 101 response, its header lines joined by CRLF and closed by an empty
  // line, carrying the accept key checked on the line above.
  EXPECT_EQ(WS_handshake_response("dGhlIHNhbXBsZSBub25jZQ=="),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebsocketHandshake, Requests) {
  const std::string full(kRequest);
  const std::string padding(2047 - 40, 'x');
  // result is what WS_parse_handshake returns and key what it leaves in h.key, empty where the
  // table expects no key. The bound cases: 5 + 2038 + 4 = 2047 bytes ending in the blank line are
  // read, 5 + 2043 + 4 = 2052 are refused although the blank line is there, and 2105 bytes without
  // one give kTooLong rather than kIncomplete.
  struct Case {
    const char* name;
    std::string request;
    WsHandshakeResult result;
    std::string key;
  } cases[] = {
      {"complete", full, WsHandshakeResult::kComplete, "dGhlIHNhbXBsZSBub25jZQ=="},
      {"header name in any case, blanks trimmed", "GET / HTTP/1.1\r\nsec-websocket-KEY:   abc \r\n\r\n",
       WsHandshakeResult::kComplete, "abc"},
      {"no key: complete, nothing to answer", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", WsHandshakeResult::kComplete, ""},
      {"key text in the path is no header",
       "GET /Sec-WebSocket-Key: evil HTTP/1.1\r\nX-Sec-WebSocket-Key: evil\r\n\r\n", WsHandshakeResult::kComplete, ""},
      {"first of two keys", "GET / HTTP/1.1\r\nSec-WebSocket-Key: one\r\nSec-WebSocket-Key: two\r\n\r\n",
       WsHandshakeResult::kComplete, "one"},
      {"no blank line yet", full.substr(0, full.size() - 2), WsHandshakeResult::kIncomplete, ""},
      {"empty", "", WsHandshakeResult::kIncomplete, ""},
      {"method cut short", "GE", WsHandshakeResult::kIncomplete, ""},
      {"not a GET", "POST / HTTP/1.1\r\n\r\n", WsHandshakeResult::kNotGet, ""},
      {"GET only further on", "PUT /GET HTTP/1.1\r\n\r\n", WsHandshakeResult::kNotGet, ""},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", WsHandshakeResult::kNotGet, ""},
      {"no blank line within the bound", "GET /" + std::string(2100, 'a'), WsHandshakeResult::kTooLong, ""},
      {"blank line just beyond the bound", "GET /" + std::string(2043, 'a') + "\r\n\r\n", WsHandshakeResult::kTooLong,
       ""},
      {"blank line ends at the bound", "GET /" + std::string(2038, 'a') + "\r\n\r\n", WsHandshakeResult::kComplete, ""},
  };
  // A new WsHandshake for each case, so neither a key nor a consumed count can carry over from the
  // case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = bytes(c.request);
    WsHandshake h;
    EXPECT_EQ(WS_parse_handshake(b.data(), b.size(), h), c.result);
    EXPECT_EQ(h.key, c.key);
    // consumed is checked only for complete requests; each of them ends in its blank line, so it
    // must cover the whole text.
    if (c.result == WsHandshakeResult::kComplete) {
      EXPECT_EQ(h.consumed, c.request.size());
    }
  }
}

TEST(WebsocketHandshake, BytesBehindTheRequestAreLeftForTheFrames) {
  std::vector<uint8_t> b = bytes(kRequest);
  const auto frame = client_frame(0x81, "{}");
  b.insert(b.end(), frame.begin(), frame.end());
  WsHandshake h;
  ASSERT_EQ(WS_parse_handshake(b.data(), b.size(), h), WsHandshakeResult::kComplete);
  // consumed stops right after the blank line, so the frame behind it starts at b.data() +
  // consumed and parses as it was sent.
  ASSERT_EQ(h.consumed, sizeof(kRequest) - 1);
  WsFrame f;
  EXPECT_EQ(WS_parse_frame(b.data() + h.consumed, b.size() - h.consumed, f), WsFrameResult::kText);
  EXPECT_EQ(f.payload, "{}");
}

TEST(WebsocketFrame, CompleteFrames) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    WsFrameResult result;
    std::string payload;
  } cases[] = {
      // RFC 6455 section 5.7, a masked "Hello".
      {"rfc sample", {0x81, 0x85, 0x37, 0xFA, 0x21, 0x3D, 0x7F, 0x9F, 0x4D, 0x51, 0x58}, WsFrameResult::kText, "Hello"},
      {"empty text", client_frame(0x81, ""), WsFrameResult::kText, ""},
      {"125 bytes, 7-bit length", client_frame(0x81, std::string(125, 'a')), WsFrameResult::kText,
       std::string(125, 'a')},
      {"126 bytes, 16-bit length", client_frame(0x81, std::string(126, 'b')), WsFrameResult::kText,
       std::string(126, 'b')},
      {"2031 bytes, the largest", client_frame(0x81, std::string(2031, 'c')), WsFrameResult::kText,
       std::string(2031, 'c')},
      {"text without FIN is still read", client_frame(0x01, "x"), WsFrameResult::kText, "x"},
      {"ping", client_frame(0x89, "are you there"), WsFrameResult::kPing, "are you there"},
      {"close with status",
       client_frame(0x88, std::string("\x03\xE8"
                                      "bye",
                                      5)),
       WsFrameResult::kClose,
       std::string("\x03\xE8"
                   "bye",
                   5)},
      {"binary skipped", client_frame(0x82, "bin"), WsFrameResult::kSkip, "bin"},
      {"pong skipped", client_frame(0x8A, ""), WsFrameResult::kSkip, ""},
      {"continuation skipped", client_frame(0x80, "more"), WsFrameResult::kSkip, "more"},
      {"unassigned opcode skipped", client_frame(0x83, "?"), WsFrameResult::kSkip, "?"},
  };
  // Every accepted frame, skipped kinds included, has its payload unmasked and frame_size set to
  // the whole frame, which lets a caller step past binary, pong, continuation and unassigned
  // frames; 2031 bytes is the largest payload read, and the next test refuses 2032.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsFrame f;
    // ASSERT, so a wrong result ends the test at that case instead of checking a payload that was
    // never filled.
    ASSERT_EQ(WS_parse_frame(c.frame.data(), c.frame.size(), f), c.result);
    EXPECT_EQ(f.payload, c.payload);
    EXPECT_EQ(f.frame_size, c.frame.size());
  }
}

TEST(WebsocketFrame, RefusedFramesEndTheConnection) {
  // 0x81 0xFF is masked text in the 127 form; the eight length bytes give 0x0800 = 2048, followed
  // by four key bytes and no payload.
  std::vector<uint8_t> long64{0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0x08, 0x00, 1, 2, 3, 4};
  // The 127 form with all eight length bytes at 0xFF, which is UINT64_MAX, and no key bytes at
  // all: the length alone is enough to refuse it.
  std::vector<uint8_t> huge64{0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    WsFrameResult result;
    // length is what the parser leaves in payload_length; for unmasked frames it stays 0, so these
    // are refused without their length being reported. In {0x81, 0xFE, 0x07, 0xF0}, 0xFE is the
    // mask bit plus 126 and 0x07F0 = 2032; for the bare {0x88, 0xFF} close the 127 is the 7-bit
    // field itself, since no extended bytes follow.
    uint64_t length;
  } cases[] = {
      {"2032 bytes", client_frame(0x81, std::string(2032, 'd')), WsFrameResult::kTooLong, 2032},
      {"too long is known from the header alone", {0x81, 0xFE, 0x07, 0xF0}, WsFrameResult::kTooLong, 2032},
      {"64-bit length", long64, WsFrameResult::kTooLong, 2048},
      {"64-bit length with the top bit set", huge64, WsFrameResult::kTooLong, UINT64_MAX},
      {"unmasked text", client_frame(0x81, "Hello", false), WsFrameResult::kUnmasked, 0},
      {"unmasked close", client_frame(0x88, "", false), WsFrameResult::kUnmasked, 0},
      {"ping over 125 bytes", client_frame(0x89, std::string(126, 'p')), WsFrameResult::kBadControl, 126},
      {"close with 64-bit length", {0x88, 0xFF}, WsFrameResult::kBadControl, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsFrame f;
    EXPECT_EQ(WS_parse_frame(c.frame.data(), c.frame.size(), f), c.result);
    EXPECT_EQ(f.payload_length, c.length);
  }
}

TEST(WebsocketFrame, TruncatedFramesAskForWhatIsMissing) {
  const auto small = client_frame(0x81, "Hello");                 // 2 + 4 + 5
  const auto medium = client_frame(0x81, std::string(300, 'm'));  // 2 + 2 + 4 + 300
  struct Case {
    const char* name;
    // Held by reference; small and medium outlive the table.
    const std::vector<uint8_t>& frame;
    std::size_t cut;
    // need is the frame_size expected back, the bytes the parser must see before it can go on: 2
    // while even the first two bytes are missing, the 8 bytes of header and key while the 16-bit
    // length is cut, and the whole frame, 11 or 308, once the length is known.
    std::size_t need;
  } cases[] = {
      {"nothing", small, 0, 2},
      {"one byte", small, 1, 2},
      {"mask missing", small, 3, 11},
      {"payload cut", small, 10, 11},
      {"16-bit length cut", medium, 3, 8},
      {"mask after 16-bit length cut", medium, 6, 308},
      {"payload after 16-bit length cut", medium, 100, 308},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsFrame f;
    // Only the first cut bytes are offered; the rest of the vector is never looked at.
    EXPECT_EQ(WS_parse_frame(c.frame.data(), c.cut, f), WsFrameResult::kIncomplete);
    EXPECT_EQ(f.frame_size, c.need);
  }
}

TEST(WebsocketFrame, TwoFramesInOneBufferAreReadOneAfterTheOther) {
  auto b = client_frame(0x81, "first");
  const auto second = client_frame(0x89, "second");
  b.insert(b.end(), second.begin(), second.end());
  WsFrame f;
  ASSERT_EQ(WS_parse_frame(b.data(), b.size(), f), WsFrameResult::kText);
  EXPECT_EQ(f.payload, "first");
  // The size is saved before f is reused for the second frame.
  const std::size_t used = f.frame_size;
  ASSERT_EQ(WS_parse_frame(b.data() + used, b.size() - used, f), WsFrameResult::kPing);
  EXPECT_EQ(f.payload, "second");
  // The two frame_size values together cover the buffer, so nothing is skipped or read twice.
  EXPECT_EQ(used + f.frame_size, b.size());
}

TEST(WebsocketWriter, LengthFormsAndReplies) {
  struct Case {
    std::size_t size;
    std::vector<uint8_t> header;
  } cases[] = {
      {0, {0x81, 0x00}},
      {125, {0x81, 125}},
      {126, {0x81, 126, 0x00, 126}},
      {2100, {0x81, 126, 0x08, 0x34}},
      {65535, {0x81, 126, 0xFF, 0xFF}},
      {65536, {0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  // Frames the server writes have no mask bit, so the second byte is the length or its marker
  // alone: 2100 gives 126, 0x08, 0x34, and 65536 needs the 64-bit form. The writer builds payloads
  // well past the 2031 bytes the parser accepts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string payload(c.size, 'z');
    const std::string frame = WS_build_frame(kWsText, payload.data(), payload.size());
    ASSERT_EQ(frame.size(), c.header.size() + c.size);
    // Header bytes are compared as a vector and the payload after them as text, so a wrong length
    // form shows apart from a wrong payload.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + c.header.size()), c.header);
    EXPECT_EQ(frame.substr(c.header.size()), payload);
  }

  // A ping is answered by a pong with its data, a close by a close with its
  // status code.
  const auto ping = client_frame(0x89, "abc");
  // f is reused by the three parses that follow; each supplies the payload its reply is built
  // from.
  WsFrame f;
  ASSERT_EQ(WS_parse_frame(ping.data(), ping.size(), f), WsFrameResult::kPing);
  // 0x8A is FIN plus pong; the ping's three payload bytes are echoed unmasked.
  EXPECT_EQ(WS_build_frame(kWsPong, f.payload.data(), f.payload.size()), std::string("\x8A\x03"
                                                                                     "abc"));

  // A close payload of a two-byte status and a ten-byte reason, twelve bytes in all.
  const auto close = client_frame(0x88, std::string("\x03\xE9"
                                                    "going away",
                                                    12));
  ASSERT_EQ(WS_parse_frame(close.data(), close.size(), f), WsFrameResult::kClose);
  // The reply keeps only the two status bytes and drops the reason.
  EXPECT_EQ(WS_build_close_reply(f), std::string("\x88\x02\x03\xE9", 4));

  const auto bare_close = client_frame(0x88, "");
  ASSERT_EQ(WS_parse_frame(bare_close.data(), bare_close.size(), f), WsFrameResult::kClose);
  // An empty close is answered by an empty close.
  EXPECT_EQ(WS_build_close_reply(f), std::string("\x88\x00", 2));
}

}  // namespace
