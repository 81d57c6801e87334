// The client protocol's message header and the queued form of a received
// message. The header is a 16-byte wire record of four little-endian 32-bit
// words; it is read and written field by field, never by copying the struct,
// so the layout holds on any host. The framing (ciphers, stream reading)
// builds on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/bytes.h"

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
    qv::put_u32le(out + 0, typ);
    qv::put_u32le(out + 4, size);
    qv::put_u32le(out + 8, cob_id);
    qv::put_u32le(out + 12, size_org);
  }

  static Network_Msg_Header Load(const uint8_t (&in)[kNetworkMsgHeaderSize]) {
    Network_Msg_Header h;
    h.typ = qv::get_u32le(in + 0);
    h.size = qv::get_u32le(in + 4);
    h.cob_id = qv::get_u32le(in + 8);
    h.size_org = qv::get_u32le(in + 12);
    return h;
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
