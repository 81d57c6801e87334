// Telegram record operations and the origin-id names of the trace line.
#include "foundation/telegram.h"

#include <cstring>

#include "foundation/eis_codec.h"

// A switch, so an id in the list twice does not compile.
const char* from_id_name(unsigned id) {
  // Each X(name, value) entry becomes a case returning the name with its prefix, so id 11 gives
  // "FROM_EIBD".
  switch (id) {
#define QV_ORIGIN_NAME(name, value) \
  case value:                       \
    return #name;
    QV_ORIGIN_IDS(QV_ORIGIN_NAME)
#undef QV_ORIGIN_NAME
    default:
      // Ids such as 0, 2 to 9, 15 or anything above 57 land here.
      return nullptr;
  }
}

int TelegramRecord::IsDestination(uint8_t main, uint8_t middle, uint8_t sub) const {
  return dst_addr[0] == main && dst_addr[1] == middle && dst_addr[2] == sub ? 1 : 0;
}

int TelegramRecord::IsDestination(const uint8_t (&addr)[3]) const { return IsDestination(addr[0], addr[1], addr[2]); }

// Zeroes all 24 bytes, so from, eis_typ, len and data start at 0.
void Netvar_Clear(TelegramRecord& t) { std::memset(&t, 0, sizeof t); }

void Netvar_Init(TelegramRecord& t, uint8_t cmd) {
  Netvar_Clear(t);
  t.cmd = cmd;
}

void Netvar_Set_Source(TelegramRecord& t, const uint8_t (&src)[3]) { std::memcpy(t.src_addr, src, 3); }

void Netvar_Set_Address(TelegramRecord& t, const uint8_t (&dst)[3]) { std::memcpy(t.dst_addr, dst, 3); }

void Netvar_Set_Address3(TelegramRecord& t, int main, int middle, int sub) {
  // Masking keeps the low byte: 17 is stored as 17, 257 as 1, -1 as 255.
  t.dst_addr[0] = static_cast<uint8_t>(main & 0xFF);
  t.dst_addr[1] = static_cast<uint8_t>(middle & 0xFF);
  t.dst_addr[2] = static_cast<uint8_t>(sub & 0xFF);
}

void Netvar_Get_Data(const TelegramRecord& t, uint8_t (&out)[kTelegramDataSize]) {
  std::memcpy(out, t.data, kTelegramDataSize);
}

void Netvar_Set_Data(TelegramRecord& t, const uint8_t* src, uint8_t length) {
  // With a null src or a zero length, data keeps whatever it held, while len is still set.
  t.len = length;
  const std::size_t n = length < kTelegramDataSize ? length : kTelegramDataSize;
  if (src != nullptr && n > 0) std::memcpy(t.data, src, n);
}

void Netvar_From_Value(TelegramRecord& t, uint8_t cmd, const uint8_t (&dst)[3], const uint8_t (&src)[3],
                       double value, unsigned eis_typ) {
  Netvar_Init(t, cmd);
  Netvar_Set_Source(t, src);
  Netvar_Set_Address(t, dst);
  t.eis_typ = static_cast<uint8_t>(eis_typ);
  // len comes from the EIS type, not from what eis_encode writes; bytes it leaves stay zero from
  // Netvar_Init.
  t.len = eis_get_len(eis_typ);
  eis_encode(eis_typ, t.data, value);
}

void SendNetvar_Item_Init(SendNetvar_Item& item, const TelegramRecord& telegram, int32_t origin) {
  // Copies the record; origin is stored beside it and is not written into telegram.from here.
  item.telegram = telegram;
  item.origin = origin;
}

// For example, 16/0/1 and 1/16/0 count as internal, while 15/15/255 does not; the sub part is
// never looked at.
bool is_internal_address(const uint8_t (&addr)[3]) { return addr[0] > 15 || addr[1] > 15; }

std::size_t telegram_value_size(const TelegramRecord& t) {
  // For example, len 3 gives 2 bytes, len 1 gives 1, len 0 gives 0, and len 200 gives 14.
  const std::size_t n = t.len > 1 ? t.len - 1u : t.len;
  return n < kTelegramDataSize ? n : kTelegramDataSize;
}

// Offsets 0, 3, 4, 7, 8, 9 and 10 match the header's static_asserts, so out holds the record's
// bytes in its own layout.
void telegram_to_wire(const TelegramRecord& t, uint8_t (&out)[kTelegramSize]) {
  std::memcpy(out + 0, t.src_addr, 3);
  out[3] = t.eis_typ;
  std::memcpy(out + 4, t.dst_addr, 3);
  out[7] = t.from;
  out[8] = t.cmd;
  out[9] = t.len;
  std::memcpy(out + 10, t.data, kTelegramDataSize);
}

bool telegram_from_wire(const uint8_t* in, std::size_t size, TelegramRecord& t) {
  if (in == nullptr || size != kTelegramSize) return false;
  std::memcpy(t.src_addr, in + 0, 3);
  t.eis_typ = in[3];
  std::memcpy(t.dst_addr, in + 4, 3);
  t.from = in[7];
  t.cmd = in[8];
  t.len = in[9];
  // All 14 data bytes are copied, whatever len says.
  std::memcpy(t.data, in + 10, kTelegramDataSize);
  return true;
}
