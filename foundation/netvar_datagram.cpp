// Reading and writing the telegram datagrams of the UDP transport. Every
// field is taken by offset, so the layout does not depend on the board's
// byte order or structure packing.
#include "foundation/netvar_datagram.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "foundation/bytes.h"

namespace {

const uint8_t kIdentityEib[4] = {0x00, 'E', 'I', 'B'};
const uint8_t kIdentityS3[4] = {0x00, '-', 'S', '3'};

}  // namespace

NetvarParseResult NETVAR_parse_datagram(const uint8_t* data, std::size_t size, NetvarDatagram& out) {
  if (size < 4 || (std::memcmp(data, kIdentityEib, 4) != 0 && std::memcmp(data, kIdentityS3, 4) != 0)) {
    return NetvarParseResult::kWrongHeader;
  }
  if (size < 16 || qv::get_u16le(data + 14) != size) return NetvarParseResult::kWrongLength;
  if (size < kNetvarDatagramSize) return NetvarParseResult::kTooShort;

  NetvarDatagram d;
  d.sender_id = qv::get_u32le(data + 4);
  d.sequence = qv::get_u16le(data + 16);
  if (!telegram_from_wire(data + kNetvarHeaderSize, kTelegramSize, d.telegram)) return NetvarParseResult::kTooShort;
  d.telegram.from = FROM_BROADCAST;
  out = d;
  return NetvarParseResult::kOk;
}

void NETVAR_build_datagram(const TelegramRecord& telegram, uint32_t sender_id, uint16_t sequence,
                           uint8_t (&out)[kNetvarDatagramSize]) {
  std::memset(out, 0, sizeof(out));
  std::memcpy(out, kIdentityEib, 4);
  qv::put_u32le(out + 4, sender_id);
  qv::put_u16le(out + 12, static_cast<uint16_t>(kTelegramSize));
  qv::put_u16le(out + 14, static_cast<uint16_t>(kNetvarDatagramSize));
  qv::put_u16le(out + 16, sequence);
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
