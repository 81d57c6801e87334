// KNXnet/IP tunnelling frames and cEMI L_Data. Writers build from typed
// values into a buffer whose size they check once; readers check every
// length against the received datagram before reading behind it.
#include "bus/knx/knxnetip_frames.h"

#include <cstring>

#include "bus/knx/tp1_frame.h"
#include "foundation/bytes.h"
#include "foundation/log.h"

namespace {

// Writes the 8-byte HPAI: the length byte (kKnxNetIpHpaiSize), the protocol byte, the IPv4 address
// big-endian at offsets 2 to 5 and the port at 6 and 7. The caller must have 8 bytes of room at
// `p`.
void put_hpai(uint8_t* p, const KnxNetIpHpai& hpai) {
  p[0] = 0x08;
  p[1] = 0x01;  // UDP over IPv4
  qv::put_u32be(p + 2, hpai.ip);
  qv::put_u16be(p + 6, hpai.port);
}

// The caller has checked that 8 bytes are there.
bool get_hpai(const uint8_t* p, KnxNetIpHpai& hpai) {
  // Only the length byte is checked. The protocol byte at p[1] is not read, so any protocol code
  // is taken as it stands.
  if (p[0] != 0x08) return false;
  hpai.ip = qv::get_u32be(p + 2);
  hpai.port = qv::get_u16be(p + 6);
  return true;
}

// The header is the length byte 6, version 0x10, the service and the total length, all big-endian.
// `total` is cut to 16 bits. The only variable-size writer, the tunnelling request, refuses totals
// above 0xFFFF before it calls this.
void put_header(uint8_t* p, uint16_t service, std::size_t total) {
  p[0] = 0x06;
  p[1] = 0x10;
  qv::put_u16be(p + 2, service);
  qv::put_u16be(p + 4, static_cast<uint16_t>(total));
}

// Header check plus the service; the total length equals `size` afterwards.
KnxNetIpResult expect_service(const uint8_t* data, std::size_t size, uint16_t service) {
  // parse_knxnetip_header already ties the header's total to `size`. A service match here
  // therefore means the datagram is whole, but it only guarantees 6 bytes. Each caller checks its
  // own size before reading past the header.
  KnxNetIpHeader header;
  const KnxNetIpResult r = parse_knxnetip_header(data, size, header);
  if (r != KnxNetIpResult::kOk) return r;
  if (header.service != service) return KnxNetIpResult::kWrongService;
  return KnxNetIpResult::kOk;
}

KnxNetIpResult parse_channel_response(const uint8_t* data, std::size_t size, uint16_t service,
                                      KnxNetIpChannelResponse& out) {
  const KnxNetIpResult r = expect_service(data, size, service);
  if (r != KnxNetIpResult::kOk) return r;
  // Both responses are exactly 8 bytes, with the channel at 6 and the status at 7. Any trailing
  // byte gives kBadSize.
  if (size != kKnxNetIpChannelResponseSize) return KnxNetIpResult::kBadSize;
  out.channel = data[6];
  out.status = data[7];
  return KnxNetIpResult::kOk;
}

// Connection header of tunnelling messages: 4 bytes at offset 6, length byte 4.
KnxNetIpResult get_connection_header(const uint8_t* data, uint8_t& channel, uint8_t& sequence, uint8_t& status) {
  // Every caller checks the datagram's size before calling this: exactly 10 for an ack, more than
  // 10 for a request. That check is what makes bytes 6 to 9 safe to read here.
  if (data[6] != 0x04) return KnxNetIpResult::kBadStructure;
  channel = data[7];
  sequence = data[8];
  status = data[9];
  return KnxNetIpResult::kOk;
}

}  // namespace

// Gives the text for a log line. The fallback covers a value outside the enumerators.
const char* knxnetip_result_text(KnxNetIpResult result) {
  switch (result) {
    case KnxNetIpResult::kOk: return "ok";
    case KnxNetIpResult::kTooShort: return "datagram too short";
    case KnxNetIpResult::kBadHeader: return "bad header";
    case KnxNetIpResult::kLengthMismatch: return "header length differs from datagram size";
    case KnxNetIpResult::kWrongService: return "unexpected service";
    case KnxNetIpResult::kBadSize: return "wrong size for the service";
    case KnxNetIpResult::kBadStructure: return "bad structure length";
    case KnxNetIpResult::kNotLData: return "cEMI message is not L_Data";
    case KnxNetIpResult::kNotIndication: return "cEMI L_Data is not an indication";
    case KnxNetIpResult::kNotGroup: return "not a group telegram";
    case KnxNetIpResult::kNoValue: return "no application data";
    case KnxNetIpResult::kTooLong: return "data longer than a telegram";
    case KnxNetIpResult::kInternalMain: return "main group above 15";
  }
  return "unknown";
}

std::size_t KnxNetIpHeader::ToPacket(uint8_t* out, std::size_t capacity) const {
  // A return of 0 means nothing was written, and callers take it as failure.
  if (capacity < kKnxNetIpHeaderSize) return 0;
  put_header(out, service, total_length);
  return kKnxNetIpHeaderSize;
}

KnxNetIpResult parse_knxnetip_header(const uint8_t* data, std::size_t size, KnxNetIpHeader& out) {
  // A null `data` counts as too short. Example: a 26-byte datagram whose length field reads 0x001A
  // passes, while one whose field reads 0x001B gives kLengthMismatch.
  if (data == nullptr || size < kKnxNetIpHeaderSize) return KnxNetIpResult::kTooShort;
  if (data[0] != 0x06 || data[1] != 0x10) return KnxNetIpResult::kBadHeader;
  const uint16_t total = qv::get_u16be(data + 4);
  if (total != size) return KnxNetIpResult::kLengthMismatch;
  out.service = qv::get_u16be(data + 2);
  out.total_length = total;
  return KnxNetIpResult::kOk;
}

// The layout is the header (0 to 5), the control HPAI (6 to 13), the data HPAI (14 to 21) and the
// 4-byte CRI (22 to 25), which together give the 26 bytes.
std::size_t KnxNetIpConnectRequest::ToPacket(uint8_t* out, std::size_t capacity) const {
  if (capacity < kKnxNetIpConnectRequestSize) return 0;
  put_header(out, KNXNETIP_CONNECT_REQUEST, kKnxNetIpConnectRequestSize);
  put_hpai(out + 6, control);
  put_hpai(out + 14, data);
  out[22] = 0x04;  // CRI: length
  out[23] = 0x04;  // tunnelling connection
  out[24] = 0x02;  // link layer
  out[25] = 0x00;
  return kKnxNetIpConnectRequestSize;
}

KnxNetIpResult parse_connect_response(const uint8_t* data, std::size_t size, KnxNetIpConnectResponse& out) {
  KnxNetIpResult r = expect_service(data, size, KNXNETIP_CONNECT_RESPONSE);
  if (r != KnxNetIpResult::kOk) return r;
  // Example: an 8-byte response with status 0x24 is kOk with has_data false. The same 8 bytes with
  // status 0 give kBadSize. Sizes from 9 to 17 give kTooShort at the next check.
  if (size < kKnxNetIpChannelResponseSize) return KnxNetIpResult::kTooShort;
  KnxNetIpConnectResponse res;
  res.channel = data[6];
  res.status = data[7];
  if (size == kKnxNetIpChannelResponseSize) {
    // A server may leave out the endpoint only when it refuses.
    if (res.status == KNXNETIP_E_NO_ERROR) return KnxNetIpResult::kBadSize;
    out = res;
    return KnxNetIpResult::kOk;
  }
  // HPAI (8) and at least the CRD's length and type bytes.
  if (size < kKnxNetIpChannelResponseSize + kKnxNetIpHpaiSize + 2) return KnxNetIpResult::kTooShort;
  if (!get_hpai(data + 8, res.data)) return KnxNetIpResult::kBadStructure;
  const uint8_t* crd = data + 16;
  const std::size_t crd_room = size - 16;
  // The CRD length byte must match the bytes left exactly. For a 20-byte datagram crd[0] must be
  // 4. A 2-byte CRD passes, and the individual address then stays {0, 0}.
  if (crd[0] < 2 || crd[0] != crd_room) return KnxNetIpResult::kBadStructure;
  if (crd[1] == 0x04 && crd[0] >= 4) {
    res.individual_address[0] = crd[2];
    res.individual_address[1] = crd[3];
  }
  res.has_data = true;
  out = res;
  return KnxNetIpResult::kOk;
}

// Channel at 6, a reserved zero at 7, then the control HPAI at 8 to 15.
std::size_t KnxNetIpChannelRequest::ToPacket(uint8_t* out, std::size_t capacity) const {
  if (capacity < kKnxNetIpChannelRequestSize) return 0;
  put_header(out, service, kKnxNetIpChannelRequestSize);
  out[6] = channel;
  out[7] = 0x00;
  put_hpai(out + 8, control);
  return kKnxNetIpChannelRequestSize;
}

// `service` is set so the result reads as a disconnect request. The struct's default would
// otherwise say connection state.
KnxNetIpResult parse_disconnect_request(const uint8_t* data, std::size_t size, KnxNetIpChannelRequest& out) {
  const KnxNetIpResult r = expect_service(data, size, KNXNETIP_DISCONNECT_REQUEST);
  if (r != KnxNetIpResult::kOk) return r;
  if (size != kKnxNetIpChannelRequestSize) return KnxNetIpResult::kBadSize;
  KnxNetIpChannelRequest req;
  req.service = KNXNETIP_DISCONNECT_REQUEST;
  req.channel = data[6];
  if (!get_hpai(data + 8, req.control)) return KnxNetIpResult::kBadStructure;
  out = req;
  return KnxNetIpResult::kOk;
}

KnxNetIpResult parse_connectionstate_response(const uint8_t* data, std::size_t size, KnxNetIpChannelResponse& out) {
  return parse_channel_response(data, size, KNXNETIP_CONNECTIONSTATE_RESPONSE, out);
}

KnxNetIpResult parse_disconnect_response(const uint8_t* data, std::size_t size, KnxNetIpChannelResponse& out) {
  return parse_channel_response(data, size, KNXNETIP_DISCONNECT_RESPONSE, out);
}

// Writes the same 4-byte connection header that get_connection_header reads: length 4, channel,
// sequence, status.
std::size_t KnxNetIpTunnellingAck::ToPacket(uint8_t* out, std::size_t capacity) const {
  if (capacity < kKnxNetIpTunnellingAckSize) return 0;
  put_header(out, KNXNETIP_TUNNELLING_ACK, kKnxNetIpTunnellingAckSize);
  out[6] = 0x04;
  out[7] = channel;
  out[8] = sequence;
  out[9] = status;
  return kKnxNetIpTunnellingAckSize;
}

KnxNetIpResult parse_tunnelling_ack(const uint8_t* data, std::size_t size, KnxNetIpTunnellingAck& out) {
  const KnxNetIpResult r = expect_service(data, size, KNXNETIP_TUNNELLING_ACK);
  if (r != KnxNetIpResult::kOk) return r;
  if (size != kKnxNetIpTunnellingAckSize) return KnxNetIpResult::kBadSize;
  KnxNetIpTunnellingAck ack;
  const KnxNetIpResult h = get_connection_header(data, ack.channel, ack.sequence, ack.status);
  if (h != KnxNetIpResult::kOk) return h;
  out = ack;
  return KnxNetIpResult::kOk;
}

// Refused with 0 when the request exceeds `capacity`, exceeds the 16-bit length field, or has
// cemi_size set with no bytes. Example: cemi_size 15 gives 25 bytes, and cemi_size 0 gives a bare
// 10-byte frame.
std::size_t KnxNetIpTunnellingRequest::ToPacket(uint8_t* out, std::size_t capacity) const {
  const std::size_t total = 10 + cemi_size;
  if (total > capacity || total > 0xFFFF || (cemi_size && cemi == nullptr)) return 0;
  put_header(out, KNXNETIP_TUNNELLING_REQUEST, total);
  out[6] = 0x04;
  out[7] = channel;
  out[8] = sequence;
  out[9] = status;
  if (cemi_size) memcpy(out + 10, cemi, cemi_size);
  return total;
}

// Size must exceed 10, so at least one cEMI byte follows. `cemi` points into `data` and is valid
// only while the received buffer is.
KnxNetIpResult parse_tunnelling_request(const uint8_t* data, std::size_t size, KnxNetIpTunnellingRequest& out) {
  const KnxNetIpResult r = expect_service(data, size, KNXNETIP_TUNNELLING_REQUEST);
  if (r != KnxNetIpResult::kOk) return r;
  if (size <= 10) return KnxNetIpResult::kTooShort;
  KnxNetIpTunnellingRequest req;
  const KnxNetIpResult h = get_connection_header(data, req.channel, req.sequence, req.status);
  if (h != KnxNetIpResult::kOk) return h;
  req.cemi = data + 10;
  req.cemi_size = size - 10;
  out = req;
  return KnxNetIpResult::kOk;
}

// Example: source 1.1.5 and destination 2/3/10, with len 1, cmd 2 and data[0] 1. This gives out[4]
// 0x11, out[5] 5, out[6] 0x13, out[7] 10, out[8] 1, out[10] 0x81, and size 11.
std::size_t cemi_from_telegram(const TelegramRecord& t, uint8_t* out, std::size_t capacity) {
  if (!tp1_destination_fits(t.dst_addr)) {
    log_printf("KNXNETIP::send - destination %d/%d/%d does not fit a bus frame, telegram dropped\n", t.dst_addr[0],
               t.dst_addr[1], t.dst_addr[2]);
    return 0;
  }
  // Both refusals are logged, but a short `capacity` below returns 0 silently.
  if (t.len == 0 || t.len > kTp1MaxLength) {
    log_printf("KNXNETIP::send - data length %d does not fit a bus frame, telegram dropped\n", t.len);
    return 0;
  }
  const std::size_t size = 10u + t.len;
  if (capacity < size) return 0;
  out[0] = CEMI_L_DATA_REQ;
  out[1] = 0x00;  // no additional information
  out[2] = 0x8C;  // standard frame, no repetition, low priority
  out[3] = 0xE0;  // group destination, hop count 6
  out[4] = static_cast<uint8_t>(((t.src_addr[0] & 0x0F) << 4) | (t.src_addr[1] & 0x0F));
  out[5] = t.src_addr[2];
  out[6] = static_cast<uint8_t>((t.dst_addr[0] << 3) | t.dst_addr[1]);
  out[7] = t.dst_addr[2];
  out[8] = t.len;
  out[9] = 0x00;
  // The command takes the top two bits of byte 10. A 1-byte value shares that byte's low six bits.
  // A longer value follows from byte 11 in len-1 bytes, with byte 10's low bits left 0.
  out[10] = static_cast<uint8_t>((t.cmd & 0x03) << 6);
  if (t.len == 1) {
    out[10] = static_cast<uint8_t>(out[10] | (t.data[0] & 0x3F));
  } else {
    memcpy(out + 11, t.data, t.len - 1u);
  }
  return size;
}

KnxNetIpResult parse_cemi_ldata(const uint8_t* data, std::size_t size, TelegramRecord& t) {
  // Clearing first leaves `t` cleared on every early return.
  Netvar_Clear(t);
  if (data == nullptr || size < 2) return KnxNetIpResult::kTooShort;
  const uint8_t code = data[0];
  if (code != CEMI_L_DATA_IND && code != CEMI_L_DATA_CON && code != CEMI_L_DATA_REQ) return KnxNetIpResult::kNotLData;
  // Message code, info length, the info, then control 1 and 2, source,
  // destination and the length byte (7 bytes) must all be there before the
  // length byte is read.
  const std::size_t base = 2u + data[1];
  if (size < base + 7) return KnxNetIpResult::kTooShort;
  const uint8_t* f = data + base;
  const uint8_t npdu_len = f[6];
  // Transport control plus npdu_len bytes of application data.
  if (size != base + 8u + npdu_len) return size < base + 8u + npdu_len ? KnxNetIpResult::kTooShort
                                                                        : KnxNetIpResult::kBadSize;
  if (code != CEMI_L_DATA_IND) return KnxNetIpResult::kNotIndication;
  if (!(f[1] & 0x80)) return KnxNetIpResult::kNotGroup;
  if (npdu_len == 0) return KnxNetIpResult::kNoValue;
  if (npdu_len > kTp1MaxLength) return KnxNetIpResult::kTooLong;
  // The top bit of f[4] sets the main group to 16 or more, since main is f[4] >> 3. After this
  // check the main group is always 0 to 15.
  if (f[4] & 0x80) return KnxNetIpResult::kInternalMain;

  t.src_addr[0] = f[2] >> 4;
  t.src_addr[1] = f[2] & 0x0F;
  t.src_addr[2] = f[3];
  t.dst_addr[0] = (f[4] >> 3) & 0x0F;
  t.dst_addr[1] = f[4] & 0x07;
  t.dst_addr[2] = f[5];
  t.len = npdu_len;
  // f[7] is transport control and f[8] carries the command and, for len 1, the value. This is the
  // reverse of cemi_from_telegram's packing.
  const uint8_t apci = f[8];
  t.cmd = apci >> 6;
  if (npdu_len == 1) {
    t.data[0] = apci & 0x3F;
  } else {
    memcpy(t.data, f + 9, npdu_len - 1u);
  }
  // The origin is set only on success, the one path that leaves `t` filled.
  t.from = FROM_EIBD;
  return KnxNetIpResult::kOk;
}
