// Reading and writing the telegram datagrams of the UDP transport. Every
// field is taken by offset, so the layout does not depend on the board's
// byte order or structure packing.
#include "foundation/netvar_datagram.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

const uint8_t kIdentityEib[4] = {0x00, 'E', 'I', 'B'};
const uint8_t kIdentityS3[4] = {0x00, '-', 'S', '3'};

uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v & 0xFF);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

}  // namespace

NetvarParseResult NETVAR_parse_datagram(const uint8_t* data, std::size_t size, NetvarDatagram& out) {
  if (size < 4 || (std::memcmp(data, kIdentityEib, 4) != 0 && std::memcmp(data, kIdentityS3, 4) != 0)) {
    return NetvarParseResult::kWrongHeader;
  }
  if (size < 16 || get_u16(data + 14) != size) return NetvarParseResult::kWrongLength;
  if (size < kNetvarDatagramSize) return NetvarParseResult::kTooShort;

  NetvarDatagram d;
  d.sender_id = get_u32(data + 4);
  d.sequence = get_u16(data + 16);
  if (!telegram_from_wire(data + kNetvarHeaderSize, kTelegramSize, d.telegram)) return NetvarParseResult::kTooShort;
  d.telegram.from = FROM_BROADCAST;
  out = d;
  return NetvarParseResult::kOk;
}

void NETVAR_build_datagram(const TelegramRecord& telegram, uint32_t sender_id, uint16_t sequence,
                           uint8_t (&out)[kNetvarDatagramSize]) {
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, kIdentityEib, 4);
  put_u32(out + 4, sender_id);
  put_u16(out + 12, static_cast<uint16_t>(kTelegramSize));
  put_u16(out + 14, static_cast<uint16_t>(kNetvarDatagramSize));
  put_u16(out + 16, sequence);
  uint8_t record[kTelegramSize];
  telegram_to_wire(telegram, record);
  std::memcpy(out + kNetvarHeaderSize, record, kTelegramSize);
}

uint32_t NETVAR_new_sender_id() {
  uint32_t id = 0;
  if (getrandom(&id, sizeof(id), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(id))) {
    // No entropy yet early after boot: the clock and the process id still
    // differ between two boards far more often than the process id alone.
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    id = static_cast<uint32_t>(ts.tv_nsec) ^ (static_cast<uint32_t>(ts.tv_sec) << 20) ^
         (static_cast<uint32_t>(getpid()) * 2654435761u);
  }
  // Older servers compare only the low 16 bits with their own id, the
  // process id plus 37, which on the board (process ids up to 32768) stays
  // below 0x8000 but for the highest ids. Keeping bit 15 set keeps them from
  // taking our telegrams for their own echo.
  return id | 0x8000u;
}

const char* NETVAR_parse_error_text(NetvarParseResult result) {
  switch (result) {
    case NetvarParseResult::kOk:
      return "";
    case NetvarParseResult::kWrongHeader:
      return "NETVAR::read udp wrong hdr\n";
    case NetvarParseResult::kWrongLength:
      return "NETVAR::read udp wrong length\n";
    case NetvarParseResult::kTooShort:
      return "NETVAR::read udp datagram too short\n";
  }
  return "NETVAR::read udp wrong hdr\n";
}
