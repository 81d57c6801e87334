// Framing of the client protocol: a 16-byte header, then the payload, each
// ciphered on its own under the configured cipher mode. These are pure
// functions over byte buffers; the client server and the client link do the
// socket reading and the logging, and act on the status they get back:
//
//   BadCobId         log "...::unknown cob_id: %d\n", drop the 16 bytes and read
//                    the next header (and close after a run of them);
//   SizeOverLimit    log "NETWORK_SVR:: message too big\n" and close: the
//                    stream cannot be trusted to stay in step;
//   SizeOrgMismatch  log it and close, for the same reason;
//   MessageTooBig    log "...::send_msg - message size too big: ID: %d, size: %u\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/network_msg.h"

// The network key `CryptoMode`: 0 plain, 1 XOR pad, 2 AES-256 ECB; any other
// value behaves as plain. It is not announced on the wire, so both ends must agree.
enum class NetCryptoMode { Plain = 0, XorPad = 1, Aes = 2 };
NetCryptoMode net_crypto_mode(int crypto_mode);

// The largest payload a message can carry before padding.
inline constexpr std::size_t kNetworkMsgMaxPayload = kNetworkMsgMaxSize - kNetworkMsgHeaderSize;

enum class NetFrameStatus {
  Ok,
  MessageTooBig,    // building: header and payload above the limit; nothing built
  NeedMore,         // reading: the buffer ends inside the header or the payload
  BadCobId,         // reading: the 16 bytes are not a header
  SizeOverLimit,    // reading: the announced size exceeds the limit
  SizeOrgMismatch,  // reading: size_org does not fit size under this cipher mode
};

// The whole wire message for a payload of length bytes (data may be null when
// length is 0): header, payload and, under AES, zero padding to whole blocks,
// ready to be written as one unit. On MessageTooBig out is left empty.
NetFrameStatus net_msg_build(uint32_t typ, const uint8_t* data, std::size_t length, NetCryptoMode mode,
                             std::vector<uint8_t>& out);

// Deciphers and checks one received header. The header is filled in whatever
// the status, so the caller can log its fields. Ok means `size` payload bytes
// follow on the wire.
NetFrameStatus net_msg_read_header(const uint8_t (&wire)[kNetworkMsgHeaderSize], NetCryptoMode mode,
                                   Network_Msg_Header& header);

// Deciphers a received payload of the header's `size` bytes in place.
void net_msg_decipher_payload(uint8_t* payload, std::size_t size, NetCryptoMode mode);

// Meaningful payload bytes of a checked header: size_org when non-zero, else size.
uint32_t net_msg_len(const Network_Msg_Header& header);

// Reads the message at the front of buf into item (typ, len and the deciphered
// payload of `size` bytes; sock is left alone). consumed is the number of
// bytes to drop from the front: 16 + size for Ok, 16 for BadCobId, 0 for
// NeedMore and for the statuses that end the connection.
NetFrameStatus net_msg_parse(const uint8_t* buf, std::size_t length, NetCryptoMode mode, Network_Msg_Item& item,
                             std::size_t& consumed);
