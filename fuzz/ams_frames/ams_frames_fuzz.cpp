// Bytes from a PLC: a packet is either refused or built back into the same
// bytes, and its data go through every ADS reader, whose views must stay
// inside what arrived.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/ads/ams_frames.h"

namespace {

// An empty view passes whatever its pointer; otherwise it must begin and end within
// data..data+size.
void inside(const uint8_t* view, std::size_t n, const uint8_t* data, std::size_t size) {
  if (n == 0) return;
  if (view < data || view + n > data + size || n > size) __builtin_trap();
}

void check_data(const uint8_t* data, std::size_t size) {
  AdsReadResponse read;
  if (parse_ads_read_response(data, size, read) == AmsResult::kOk) {
    if (8 + static_cast<std::size_t>(read.length) != size) __builtin_trap();
    inside(read.data, read.length, data, size);
  }
  // These results are not checked: the parsers run only so that a read outside the input shows up
  // as a crash.
  uint32_t result;
  parse_ads_write_response(data, size, result);
  AdsStateResponse state;
  parse_ads_state_response(data, size, state);
  AdsAddNotificationResponse add;
  parse_ads_add_notification_response(data, size, add);
  AdsNotification note;
  if (parse_ads_notification(data, size, note) == AmsResult::kOk) {
    if (note.stamps == 0 || note.stamps > kAdsMaxStamps || note.length > size - 4) __builtin_trap();
    for (const AdsSample& s : note.samples) inside(s.data, s.size, data, size);
  } else if (!note.samples.empty()) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_data(data, size);
  AmsPacket p;
  if (parse_ams_packet(data, size, p) != AmsResult::kOk) return 0;
  if (p.size > kAdsMaxData || kAmsHeadSize + p.size != size) __builtin_trap();
  // The buffer is static, so it is shared across runs and holds room for the largest packet.
  static uint8_t again[kAdsPacketSize];
  const std::size_t n = ams_build_packet(p.header, p.data, p.size, again);
  // The rebuilt packet must have the input's length and equal it from byte 2 on; the first two
  // bytes are not compared.
  if (n != size || std::memcmp(again + 2, data + 2, size - 2) != 0) __builtin_trap();
  // The packet's own data then go through every reader a second time, with views checked against
  // p.data.
  check_data(p.data, p.size);
  return 0;
}
