// AMS/TCP packets and ADS command data; see ams_frames.h.
#include "bus/ads/ams_frames.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "foundation/bytes.h"

namespace {

// Reads the six net id bytes, then the port as little-endian; the caller checks in.ok() once after
// all fields rather than after each read.
void read_addr(qv::ByteReader& in, AmsAddr& a) {
  in.copy(a.netId, sizeof a.netId);
  a.port = in.u16le();
}

void write_addr(qv::ByteWriter& w, const AmsAddr& a) {
  w.bytes(a.netId, sizeof a.netId);
  w.u16le(a.port);
}

}  // namespace

// Text for log lines only; a value outside the enum falls through the switch to "unknown".
const char* ams_result_text(AmsResult result) {
  switch (result) {
    case AmsResult::kOk:
      return "ok";
    case AmsResult::kTooShort:
      return "too short";
    case AmsResult::kTooLong:
      return "data longer than a packet";
    case AmsResult::kLengthMismatch:
      return "length field does not fit";
    case AmsResult::kBadStamps:
      return "no data or a wrong stamp count";
    case AmsResult::kOverrun:
      return "runs past its data";
  }
  return "unknown";
}

// The reader is capped at kAmsHeadSize bytes, so data bytes are never read here. On any failure
// `out` stays untouched. Example: a header with data_length 12 must carry tcp_length
// kAmsHeaderSize + 12, or it is a mismatch.
AmsResult parse_ams_head(const uint8_t* data, std::size_t size, AmsHeader& out) {
  qv::ByteReader in(data, size < kAmsHeadSize ? size : kAmsHeadSize);
  in.skip(2);  // reserved
  const uint32_t tcp_length = in.u32le();
  AmsHeader h;
  read_addr(in, h.target);
  read_addr(in, h.source);
  h.command = in.u16le();
  h.state_flags = in.u16le();
  h.data_length = in.u32le();
  h.error_code = in.u32le();
  h.invoke_id = in.u32le();
  if (!in.ok()) return AmsResult::kTooShort;
  // Checked before the length comparison, so an oversized data_length is reported as too long even
  // when tcp_length agrees with it.
  if (h.data_length > kAdsMaxData) return AmsResult::kTooLong;
  if (tcp_length != kAmsHeaderSize + h.data_length) return AmsResult::kLengthMismatch;
  out = h;
  return AmsResult::kOk;
}

AmsResult parse_ams_packet(const uint8_t* data, std::size_t size, AmsPacket& out) {
  AmsHeader h;
  const AmsResult r = parse_ams_head(data, size, h);
  if (r != AmsResult::kOk) return r;
  // The data must fit exactly: fewer bytes than data_length is too short, more is a mismatch.
  // out.data points into the caller's buffer and lives only as long as it does.
  if (size - kAmsHeadSize < h.data_length) return AmsResult::kTooShort;
  if (size - kAmsHeadSize > h.data_length) return AmsResult::kLengthMismatch;
  out.header = h;
  out.data = data + kAmsHeadSize;
  out.size = h.data_length;
  return AmsResult::kOk;
}

// The declared length must equal exactly the bytes left after the two fields. Example: 8 + 4 bytes
// needs length 4. r.data points into `data`.
AmsResult parse_ads_read_response(const uint8_t* data, std::size_t size, AdsReadResponse& out) {
  qv::ByteReader in(data, size);
  AdsReadResponse r;
  r.result = in.u32le();
  r.length = in.u32le();
  if (!in.ok()) return AmsResult::kTooShort;
  if (r.length != in.remaining()) return AmsResult::kLengthMismatch;
  r.data = in.bytes(r.length);
  out = r;
  return AmsResult::kOk;
}

// Exactly 4 bytes; anything after the result is a mismatch.
AmsResult parse_ads_write_response(const uint8_t* data, std::size_t size, uint32_t& result) {
  qv::ByteReader in(data, size);
  const uint32_t r = in.u32le();
  if (!in.ok()) return AmsResult::kTooShort;
  if (!in.done()) return AmsResult::kLengthMismatch;
  result = r;
  return AmsResult::kOk;
}

// Exactly 8 bytes: result, ADS state and device state.
AmsResult parse_ads_state_response(const uint8_t* data, std::size_t size, AdsStateResponse& out) {
  qv::ByteReader in(data, size);
  AdsStateResponse r;
  r.result = in.u32le();
  r.ads_state = in.u16le();
  r.device_state = in.u16le();
  if (!in.ok()) return AmsResult::kTooShort;
  if (!in.done()) return AmsResult::kLengthMismatch;
  out = r;
  return AmsResult::kOk;
}

// Exactly 8 bytes: result and handle.
AmsResult parse_ads_add_notification_response(const uint8_t* data, std::size_t size,
                                              AdsAddNotificationResponse& out) {
  qv::ByteReader in(data, size);
  AdsAddNotificationResponse r;
  r.result = in.u32le();
  r.handle = in.u32le();
  if (!in.ok()) return AmsResult::kTooShort;
  if (!in.done()) return AmsResult::kLengthMismatch;
  out = r;
  return AmsResult::kOk;
}

AmsResult parse_ads_notification(const uint8_t* data, std::size_t size, AdsNotification& out) {
  // Cleared first, so any failed parse leaves no samples behind.
  out.samples.clear();
  qv::ByteReader head(data, size);
  out.length = head.u32le();
  if (!head.ok()) return AmsResult::kTooShort;
  // `rest` counts the bytes after the length field, which begin with the stamp count the length
  // includes.
  const std::size_t rest = head.remaining();
  out.stamps = head.u32le();
  if (!head.ok()) return AmsResult::kTooShort;
  if (out.length == 0 || out.stamps == 0 || out.stamps > kAdsMaxStamps) return AmsResult::kBadStamps;
  // The length counts the stamp count too.
  if (out.length > rest || out.length < 4) return AmsResult::kLengthMismatch;

  // Stamps and samples are walked inside the length the PLC gave, which
  // is known to lie inside what arrived.
  qv::ByteReader in(data + 8, out.length - 4);
  // Samples are collected locally and moved out only on success, so a partial walk never reaches
  // `out`.
  std::vector<AdsSample> samples;
  for (uint32_t s = 0; s < out.stamps; ++s) {
    in.skip(8);  // time stamp
    const uint32_t count = in.u32le();
    // Each sample needs 8 bytes at least: a count beyond what is left
    // cannot be true, and must not size anything.
    if (!in.ok() || count > in.remaining() / 8) return AmsResult::kOverrun;
    for (uint32_t k = 0; k < count; ++k) {
      AdsSample sample;
      sample.handle = in.u32le();
      sample.size = in.u32le();
      // Each sample's data points into `data`; a size past the remaining bytes fails the reader
      // and ends in kOverrun.
      sample.data = in.bytes(sample.size);
      if (!in.ok()) return AmsResult::kOverrun;
      samples.push_back(sample);
    }
  }
  out.samples = std::move(samples);
  return AmsResult::kOk;
}

// Writes 2 zero bytes and the TCP length, then the header with `n` as its data length;
// head.data_length is not used. Returns the bytes written.
std::size_t ams_build_packet(const AmsHeader& head, const uint8_t* data, std::size_t n,
                             uint8_t (&out)[kAdsPacketSize]) {
  assert(n <= kAdsMaxData);
  qv::ByteWriter w(out, sizeof out);
  w.u16le(0);
  w.u32le(static_cast<uint32_t>(kAmsHeaderSize + n));
  write_addr(w, head.target);
  write_addr(w, head.source);
  w.u16le(head.command);
  w.u16le(head.state_flags);
  w.u32le(static_cast<uint32_t>(n));
  w.u32le(head.error_code);
  w.u32le(head.invoke_id);
  if (n > 0) w.bytes(data, n);
  assert(w.ok());
  return w.size();
}

// Group, offset and length as three little-endian words, 12 bytes in all.
void ads_read_request_data(uint32_t group, uint32_t offset, uint32_t length, uint8_t (&out)[12]) {
  qv::put_u32le(out, group);
  qv::put_u32le(out + 4, offset);
  qv::put_u32le(out + 8, length);
}

// Returns 12 + length: the three words followed by the value bytes.
std::size_t ads_write_request_data(uint32_t group, uint32_t offset, uint32_t length, const uint8_t* value,
                                   uint8_t (&out)[kAdsMaxData]) {
  assert(length <= kAdsMaxWriteSize);
  qv::ByteWriter w(out, sizeof out);
  w.u32le(group);
  w.u32le(offset);
  w.u32le(length);
  if (length > 0) w.bytes(value, length);
  assert(w.ok());
  return w.size();
}

// Six words plus 16 zero bytes fill all 40 bytes; the assert checks that nothing is left over.
void ads_add_notification_data(uint32_t group, uint32_t offset, uint32_t length, uint8_t (&out)[40]) {
  qv::ByteWriter w(out, sizeof out);
  w.u32le(group);
  w.u32le(offset);
  w.u32le(length);
  w.u32le(kAdsTransOnChange);
  w.u32le(kAdsNotifyDelay);
  w.u32le(kAdsNotifyCycle);
  w.zeros(16);
  assert(w.ok() && w.remaining() == 0);
}

void ads_delete_notification_data(uint32_t handle, uint8_t (&out)[4]) { qv::put_u32le(out, handle); }

// Fills at most six netId bytes. Parts the text lacks leave their bytes as they were: "5..1" sets
// only the first two to 5 and 1. A value above 255 keeps its low byte (256 gives 0), and text
// without digits gives 0.
void ParseAmsNetId(const char* text, AmsAddr& addr, uint16_t port) {
  // Walks the text in place: no tokenizer state, and the text stays as it
  // is. Empty parts between dots are skipped, as a tokenizer does.
  const char* p = text != nullptr ? text : "";
  for (int i = 0; i < 6; ++i) {
    while (*p == '.') ++p;
    if (*p == '\0') break;
    // strtol rather than atoi: a number too large for an int is defined.
    addr.netId[i] = static_cast<uint8_t>(std::strtol(p, nullptr, 10));
    while (*p != '\0' && *p != '.') ++p;
  }
  // The port is set whatever the text held, including null or empty text.
  addr.port = port;
}
