// KNXnet/IP tunnelling frames: one small type per message, a ToPacket()
// writer for the ones we send and a parse_...() reader for the ones a server
// sends. Readers are pure functions over the received datagram; they check
// the header, the service and the exact size before they read a field, and
// name what was wrong. The tunnelling connection (socket, reader thread,
// state machine) calls them.
//
// Wire format: big-endian 16-bit values. The structures below hold IPv4
// addresses and ports in host byte order; ToPacket writes them big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/telegram.h"

inline constexpr uint16_t KNXNETIP_CONNECT_REQUEST = 0x0205;
inline constexpr uint16_t KNXNETIP_CONNECT_RESPONSE = 0x0206;
inline constexpr uint16_t KNXNETIP_CONNECTIONSTATE_REQUEST = 0x0207;
inline constexpr uint16_t KNXNETIP_CONNECTIONSTATE_RESPONSE = 0x0208;
inline constexpr uint16_t KNXNETIP_DISCONNECT_REQUEST = 0x0209;
inline constexpr uint16_t KNXNETIP_DISCONNECT_RESPONSE = 0x020A;
inline constexpr uint16_t KNXNETIP_TUNNELLING_REQUEST = 0x0420;
inline constexpr uint16_t KNXNETIP_TUNNELLING_ACK = 0x0421;

inline constexpr std::size_t kKnxNetIpHeaderSize = 6;
inline constexpr std::size_t kKnxNetIpHpaiSize = 8;
inline constexpr std::size_t kKnxNetIpConnectRequestSize = 26;
inline constexpr std::size_t kKnxNetIpChannelRequestSize = 16;  // connection state and disconnect
inline constexpr std::size_t kKnxNetIpChannelResponseSize = 8;  // channel id and status only
inline constexpr std::size_t kKnxNetIpTunnellingAckSize = 10;
// The largest cEMI L_Data we build: 10 bytes plus len 15.
inline constexpr std::size_t kCemiMaxSize = 25;
inline constexpr std::size_t kKnxNetIpMaxTunnellingRequestSize = 10 + kCemiMaxSize;

// cEMI message codes.
inline constexpr uint8_t CEMI_L_DATA_REQ = 0x11;
inline constexpr uint8_t CEMI_L_DATA_CON = 0x2E;
inline constexpr uint8_t CEMI_L_DATA_IND = 0x29;

// Connection-state and connect status codes that the connection logs.
inline constexpr uint8_t KNXNETIP_E_NO_ERROR = 0x00;
inline constexpr uint8_t KNXNETIP_E_CONNECTION_ID = 0x21;
inline constexpr uint8_t KNXNETIP_E_NO_MORE_CONNECTIONS = 0x24;
inline constexpr uint8_t KNXNETIP_E_DATA_CONNECTION = 0x26;
inline constexpr uint8_t KNXNETIP_E_KNX_CONNECTION = 0x27;

// Why a datagram or a cEMI frame was not taken.
enum class KnxNetIpResult : uint8_t {
  kOk,
  kTooShort,        // shorter than the header or than the service needs
  kBadHeader,       // header length byte not 6 or protocol version not 0x10
  kLengthMismatch,  // the header's total length differs from the datagram's size
  kWrongService,    // a valid datagram of another service
  kBadSize,         // the service's body has the wrong size
  kBadStructure,    // a structure length byte inside the body is wrong
  kNotLData,        // cEMI message that is not L_Data
  kNotIndication,   // L_Data.con or .req: the server's copy of a send, not a bus telegram
  kNotGroup,        // addressed to a device, not a group
  kNoValue,         // no application byte (length 0)
  kTooLong,         // more data than a telegram record holds
  kInternalMain,    // main group above 15: would read as one of our internal addresses
};

const char* knxnetip_result_text(KnxNetIpResult result);

struct KnxNetIpHeader {
  uint16_t service = 0;
  uint16_t total_length = 0;

  // 6 bytes; returns 0 when capacity is too small.
  std::size_t ToPacket(uint8_t* out, std::size_t capacity) const;
};

// Checks the header against the datagram: header length 6, version 0x10,
// total length equal to `size`.
KnxNetIpResult parse_knxnetip_header(const uint8_t* data, std::size_t size, KnxNetIpHeader& out);

// Host protocol address information: UDP over IPv4.
struct KnxNetIpHpai {
  uint32_t ip = 0;
  uint16_t port = 0;
};

struct KnxNetIpConnectRequest {
  KnxNetIpHpai control;
  KnxNetIpHpai data;

  // 26 bytes: header, control HPAI, data HPAI, CRI for a link-layer tunnel.
  std::size_t ToPacket(uint8_t* out, std::size_t capacity) const;
};

struct KnxNetIpConnectResponse {
  uint8_t channel = 0;
  uint8_t status = 0;
  bool has_data = false;   // data endpoint and response data present
  KnxNetIpHpai data;
  uint8_t individual_address[2] = {0, 0};  // from a tunnelling CRD
};

// Either channel id and status alone (8 bytes, for an error status), or with
// the data HPAI and the connection response data, whose length byte must
// account for the rest of the datagram exactly.
KnxNetIpResult parse_connect_response(const uint8_t* data, std::size_t size, KnxNetIpConnectResponse& out);

// CONNECTIONSTATE_REQUEST and DISCONNECT_REQUEST share this layout: channel,
// reserved 0, control HPAI.
struct KnxNetIpChannelRequest {
  uint16_t service = KNXNETIP_CONNECTIONSTATE_REQUEST;
  uint8_t channel = 0;
  KnxNetIpHpai control;

  // 16 bytes.
  std::size_t ToPacket(uint8_t* out, std::size_t capacity) const;
};

// A DISCONNECT_REQUEST from the server (exactly 16 bytes).
KnxNetIpResult parse_disconnect_request(const uint8_t* data, std::size_t size, KnxNetIpChannelRequest& out);

// CONNECTIONSTATE_RESPONSE and DISCONNECT_RESPONSE: channel and status.
struct KnxNetIpChannelResponse {
  uint8_t channel = 0;
  uint8_t status = 0;
};

// Exactly 8 bytes of the given service.
KnxNetIpResult parse_connectionstate_response(const uint8_t* data, std::size_t size, KnxNetIpChannelResponse& out);
KnxNetIpResult parse_disconnect_response(const uint8_t* data, std::size_t size, KnxNetIpChannelResponse& out);

// The connection header of tunnelling messages.
struct KnxNetIpTunnellingAck {
  uint8_t channel = 0;
  uint8_t sequence = 0;
  uint8_t status = 0;

  // 10 bytes.
  std::size_t ToPacket(uint8_t* out, std::size_t capacity) const;
};

// Exactly 10 bytes.
KnxNetIpResult parse_tunnelling_ack(const uint8_t* data, std::size_t size, KnxNetIpTunnellingAck& out);

struct KnxNetIpTunnellingRequest {
  uint8_t channel = 0;
  uint8_t sequence = 0;
  uint8_t status = 0;
  // The cEMI frame: a view into the parsed datagram, or the bytes to send.
  const uint8_t* cemi = nullptr;
  std::size_t cemi_size = 0;

  // 10 + cemi_size bytes; 0 when capacity is too small.
  std::size_t ToPacket(uint8_t* out, std::size_t capacity) const;
};

// Header, service and connection header; the cEMI part (at least 1 byte) is
// handed back unread for parse_cemi_ldata. A request that passes here is
// acknowledged whatever its cEMI holds.
KnxNetIpResult parse_tunnelling_request(const uint8_t* data, std::size_t size, KnxNetIpTunnellingRequest& out);

// The cEMI L_Data.req of a telegram to send: the telegram's source,
// destination, command, len and data; group destination, hop count 6. A
// destination that a frame cannot carry (main above 15, middle above 7) or a
// len of 0 or above 15 is refused with a log line and 0. Else the size
// written (10 + len); 0 too when capacity is too small.
std::size_t cemi_from_telegram(const TelegramRecord& t, uint8_t* out, std::size_t capacity);

// A received cEMI frame as a telegram (origin FROM_EIBD). Only an L_Data
// indication to a group address with a value becomes kOk; the additional
// information is skipped by its own length, and the frame's length byte must
// account for the rest of the frame exactly. Anything else leaves `t`
// cleared.
KnxNetIpResult parse_cemi_ldata(const uint8_t* data, std::size_t size, TelegramRecord& t);
