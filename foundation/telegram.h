// The telegram record: every value that moves between buses, daemons, the
// logic and the clients is one of these 24-byte records, copied by value.
// The same bytes are the payload of client message 1 and the body of the UDP
// telegram datagrams, so the layout below is a wire format as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Commands (the `cmd` byte).
inline constexpr uint8_t CMD_READ = 0;
inline constexpr uint8_t CMD_RESPONSE = 1;
inline constexpr uint8_t CMD_WRITE = 2;
inline constexpr uint8_t CMD_CSYS_ACK = 10;

// Origin ids: the `from` byte, and the int queued with every telegram.
// Routing skips the daemon whose id equals the origin; trace lines print the
// name. Ids 2 to 9 and 15 have no name. QV_ORIGIN_IDS is the one list of
// them: the constants, from_id_name and the ids of the Python tests
// (tests/support/origin_ids.py reads this file) come from it.
//
// X(name, id), in the order of the ids.
#define QV_ORIGIN_IDS(X)    \
  X(FROM_SVR, 1)            \
  X(FROM_QVN, 10)           \
  X(FROM_EIBD, 11)          \
  X(FROM_CAND, 12)          \
  X(FROM_LOGIC, 13)         \
  X(FROM_CSYSD, 14)         \
  X(FROM_LOGD, 16)          \
  X(FROM_ABID, 17)          \
  X(FROM_MBUSD, 18)         \
  X(FROM_SCRIPT, 19)        \
  X(FROM_KOSTAL, 20)        \
  X(FROM_BACNET, 21)        \
  X(FROM_AW_SIM, 22)        \
  X(FROM_FIAS, 23)          \
  X(FROM_MODBUS_MA, 24)     \
  X(FROM_LOGIC_REMOTE, 25)  \
  X(FROM_LOGIC_SCENE, 26)   \
  X(FROM_DMX, 27)           \
  X(FROM_SMA, 28)           \
  X(FROM_ELSNER, 29)        \
  X(FROM_FRONIUS, 30)       \
  X(FROM_TA, 31)            \
  X(FROM_VBUS, 32)          \
  X(FROM_MAILD, 33)         \
  X(FROM_SCENED, 34)        \
  X(FROM_CLOCKD, 35)        \
  X(FROM_VPN, 36)           \
  X(FROM_BROADCAST, 37)     \
  X(FROM_ADS, 38)           \
  X(FROM_HELIO, 39)         \
  X(FROM_SVR_CMD, 40)       \
  X(FROM_EKEY, 41)          \
  X(FROM_INTER_SVR, 42)     \
  X(FROM_LISTEN, 43)        \
  X(FROM_UPDATE_INTERN, 44) \
  X(FROM_VICTRON_BMV, 45)   \
  X(FROM_HERZ, 46)          \
  X(FROM_MODBUS_SL, 47)     \
  X(FROM_API, 48)           \
  X(FROM_PLC_BUS, 49)       \
  X(FROM_REFUSOL, 50)       \
  X(FROM_XANTREX_GT100, 51) \
  X(FROM_XANTREX_GT30E, 52) \
  X(FROM_SONOS, 53)         \
  X(FROM_WEBAPP, 54)        \
  X(FROM_AVR_NET_IO, 55)    \
  X(FROM_HANAZEDER, 56)     \
  X(FROM_SENTIOTEC, 57)

#define QV_ORIGIN_ID(name, value) inline constexpr uint8_t name = value;
QV_ORIGIN_IDS(QV_ORIGIN_ID)
#undef QV_ORIGIN_ID
inline constexpr uint8_t FROM_MAX_ID = FROM_SENTIOTEC;

// The name of an origin id ("FROM_EIBD"), or nullptr for an id without one.
// The trace line adds the TAB and the "FROM_UNKNOWN: %d\t" form itself.
const char* from_id_name(unsigned id);

inline constexpr std::size_t kTelegramSize = 24;
inline constexpr std::size_t kTelegramDataSize = 14;

struct TelegramRecord {
  uint8_t src_addr[3];  // physical source: area, line, device
  uint8_t eis_typ;      // EIS type of data, 0 = not given
  uint8_t dst_addr[3];  // group address: main, middle, sub
  uint8_t from;         // origin id
  uint8_t cmd;          // CMD_*
  uint8_t len;          // KNX application length as eis_get_len gives it
  uint8_t data[kTelegramDataSize];

  // 1 when dst_addr is exactly main/middle/sub, else 0.
  int IsDestination(uint8_t main, uint8_t middle, uint8_t sub) const;
  int IsDestination(const uint8_t (&addr)[3]) const;
};

static_assert(sizeof(TelegramRecord) == kTelegramSize, "TelegramRecord is a 24-byte wire record");
static_assert(std::is_standard_layout<TelegramRecord>::value, "TelegramRecord must stay standard layout");
static_assert(std::is_trivially_copyable<TelegramRecord>::value, "TelegramRecord is copied with memcpy");
static_assert(offsetof(TelegramRecord, src_addr) == 0, "src_addr offset");
static_assert(offsetof(TelegramRecord, eis_typ) == 3, "eis_typ offset");
static_assert(offsetof(TelegramRecord, dst_addr) == 4, "dst_addr offset");
static_assert(offsetof(TelegramRecord, from) == 7, "from offset");
static_assert(offsetof(TelegramRecord, cmd) == 8, "cmd offset");
static_assert(offsetof(TelegramRecord, len) == 9, "len offset");
static_assert(offsetof(TelegramRecord, data) == 10, "data offset");

// Element of the main loop's telegram send queue. Queuing writes `origin`
// into telegram.from as well, so both agree for every queued telegram.
struct SendNetvar_Item {
  TelegramRecord telegram;
  int32_t origin;
};

// Operations on a caller-owned record; none of them allocates.
void Netvar_Clear(TelegramRecord& t);
void Netvar_Init(TelegramRecord& t, uint8_t cmd);
void Netvar_Set_Source(TelegramRecord& t, const uint8_t (&src)[3]);
void Netvar_Set_Address(TelegramRecord& t, const uint8_t (&dst)[3]);
// Only the low 8 bits of each part are kept.
void Netvar_Set_Address3(TelegramRecord& t, int main, int middle, int sub);
void Netvar_Get_Data(const TelegramRecord& t, uint8_t (&out)[kTelegramDataSize]);
// len := length; copies min(length, 14) bytes from src (the text type, 15,
// copies 14). src must hold that many bytes.
void Netvar_Set_Data(TelegramRecord& t, const uint8_t* src, uint8_t length);
// A cleared record with cmd, addresses, eis_typ, len and the encoded value;
// from stays 0.
void Netvar_From_Value(TelegramRecord& t, uint8_t cmd, const uint8_t (&dst)[3], const uint8_t (&src)[3],
                       double value, unsigned eis_typ);
void SendNetvar_Item_Init(SendNetvar_Item& item, const TelegramRecord& telegram, int32_t origin);

// A destination whose main or middle part is above 15 never reaches a bus.
bool is_internal_address(const uint8_t (&addr)[3]);

// How many bytes of `data` the record's `len` covers (len - 1 for len > 1,
// else len), never more than the 14 bytes the record has, whatever a peer
// put into `len`.
std::size_t telegram_value_size(const TelegramRecord& t);

// The 24 wire bytes of a record, field by field.
void telegram_to_wire(const TelegramRecord& t, uint8_t (&out)[kTelegramSize]);
// Reads a record from exactly kTelegramSize bytes; any other size is refused
// (returns false, `t` untouched). The fields are taken as they are: a `len`
// beyond the data is only ever read through telegram_value_size.
bool telegram_from_wire(const uint8_t* in, std::size_t size, TelegramRecord& t);
