// The client protocol's message header and the queued form of a received
// message. The header is a 16-byte wire record of four little-endian 32-bit
// words; it is read and written field by field, never by copying the struct,
// so the layout holds on any host. The framing (ciphers, stream reading)
// builds on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint32_t kNetworkMsgCobId = 8562;
inline constexpr std::size_t kNetworkMsgHeaderSize = 16;
// Header plus payload of one message.
inline constexpr std::size_t kNetworkMsgMaxSize = 0x400000;

struct Network_Msg_Header {
  uint32_t typ = 0;
  uint32_t size = 0;      // payload bytes that follow on the wire (padded under AES)
  uint32_t cob_id = kNetworkMsgCobId;
  uint32_t size_org = 0;  // payload length before padding

  Network_Msg_Header() = default;
  Network_Msg_Header(uint32_t type, uint32_t payload_size)
      : typ(type), size(payload_size), cob_id(kNetworkMsgCobId), size_org(payload_size) {}

  void Store(uint8_t (&out)[kNetworkMsgHeaderSize]) const {
    put_le32(out + 0, typ);
    put_le32(out + 4, size);
    put_le32(out + 8, cob_id);
    put_le32(out + 12, size_org);
  }

  static Network_Msg_Header Load(const uint8_t (&in)[kNetworkMsgHeaderSize]) {
    Network_Msg_Header h;
    h.typ = get_le32(in + 0);
    h.size = get_le32(in + 4);
    h.cob_id = get_le32(in + 8);
    h.size_org = get_le32(in + 12);
    return h;
  }

 private:
  static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }
  static uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
};

// One received client message in a queue. The item owns its payload; moving
// it out of a queue moves the buffer, and dropping the item frees it.
struct Network_Msg_Item {
  int32_t typ = 0;
  int32_t len = 0;            // meaningful payload bytes, 0 without payload
  std::vector<uint8_t> data;  // the payload buffer, empty when there is none
  int32_t sock = 0;           // connection it came in on; replies go there

  // The payload for handlers: nullptr when the message has none.
  uint8_t* Data() { return data.empty() ? nullptr : data.data(); }
  const uint8_t* Data() const { return data.empty() ? nullptr : data.data(); }
};
