// The telegram record as a wire format and the small operations that build it.
#include "foundation/telegram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/eis_codec.h"

namespace {

// Fills byte i with 0x10 + i through telegram_from_wire, so every field holds a nonzero value
// unlike its neighbours (from is 0x17, len is 0x19); later tests start from it to see which bytes
// a call overwrites and which it leaves.
TelegramRecord distinct_record() {
  TelegramRecord t;
  uint8_t raw[kTelegramSize];
  for (std::size_t i = 0; i < kTelegramSize; ++i) raw[i] = static_cast<uint8_t>(0x10 + i);
  EXPECT_TRUE(telegram_from_wire(raw, sizeof raw, t));
  return t;
}

// The golden vector places src_addr at bytes 0 to 2, eis_typ at 3, dst_addr at 4 to 6, from at 7,
// cmd at 8, len at 9 and the fourteen data bytes at 10 to 23, so data[13] = 0xEE must land in the
// last of the 24 bytes.
TEST(TelegramRecord, WireLayoutIsFieldByFieldAtFixedOffsets) {
  TelegramRecord t;
  // Cleared first so every data byte not set below reads as zero in the golden vector.
  Netvar_Clear(t);
  t.src_addr[0] = 1, t.src_addr[1] = 2, t.src_addr[2] = 3;
  t.eis_typ = EIS_5;
  t.dst_addr[0] = 4, t.dst_addr[1] = 5, t.dst_addr[2] = 6;
  t.from = FROM_EIBD;
  t.cmd = CMD_WRITE;
  t.len = 3;
  t.data[0] = 0x0C, t.data[1] = 0x33, t.data[13] = 0xEE;
  uint8_t out[kTelegramSize];
  telegram_to_wire(t, out);
  const std::vector<uint8_t> golden = {1, 2, 3, 5, 4, 5, 6, 11, 2, 3, 0x0C, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kTelegramSize), golden);
  // Memory and wire agree, so queues and peers may copy the record whole.
  EXPECT_EQ(std::memcmp(&t, out, kTelegramSize), 0);
}

TEST(TelegramRecord, FromWireTakesExactlyOneRecord) {
  const TelegramRecord t = distinct_record();
  uint8_t out[kTelegramSize];
  telegram_to_wire(t, out);
  EXPECT_EQ(out[0], 0x10);
  EXPECT_EQ(out[23], 0x10 + 23);

  // r starts as the distinct record, so any partial write by a refused call would show in the
  // final memcmp against t.
  TelegramRecord r = distinct_record();
  // Exactly one byte short and zero-filled, so only the length makes the call refuse it.
  std::unique_ptr<uint8_t[]> shorter(new uint8_t[kTelegramSize - 1]());
  EXPECT_FALSE(telegram_from_wire(shorter.get(), kTelegramSize - 1, r));
  uint8_t longer[kTelegramSize + 1] = {};
  EXPECT_FALSE(telegram_from_wire(longer, sizeof longer, r));
  // The right length with a null buffer is refused too, before anything is read.
  EXPECT_FALSE(telegram_from_wire(nullptr, kTelegramSize, r));
  EXPECT_EQ(std::memcmp(&r, &t, sizeof r), 0) << "a refused buffer leaves the record alone";
}

// Each false case differs from 1/2/3 in exactly one byte (last, middle, first), so a comparison
// that skipped any byte would pass one of them.
TEST(TelegramRecord, IsDestinationComparesAllThreeBytes) {
  TelegramRecord t;
  Netvar_Clear(t);
  Netvar_Set_Address3(t, 1, 2, 3);
  EXPECT_EQ(t.IsDestination(1, 2, 3), 1);
  const uint8_t same[3] = {1, 2, 3};
  EXPECT_EQ(t.IsDestination(same), 1);
  EXPECT_EQ(t.IsDestination(1, 2, 4), 0);
  EXPECT_EQ(t.IsDestination(1, 3, 3), 0);
  EXPECT_EQ(t.IsDestination(0, 2, 3), 0);
}

// The third byte never decides: 15/15/255 stays external, while 16 in the first byte (16/0/0,
// 100/0/200) or the second (0/16/0) makes an address internal.
TEST(TelegramRecord, InternalAddressesAreAboveFifteenInMainOrMiddle) {
  const struct {
    uint8_t addr[3];
    bool internal;
  } cases[] = {
      {{15, 15, 255}, false}, {{0, 0, 0}, false},     {{1, 2, 3}, false},  {{16, 0, 0}, true},
      {{0, 16, 0}, true},     {{255, 255, 255}, true}, {{100, 0, 200}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_internal_address(c.addr), c.internal) << int(c.addr[0]) << "/" << int(c.addr[1]) << "/" << int(c.addr[2]);
}

// The named table pins a sample of ids to their exact strings; the unnamed ids below include gaps
// under 16 and 58, the first id past FROM_MAX_ID.
TEST(TelegramRecord, OriginNamesForTheTrace) {
  const struct {
    unsigned id;
    const char* name;
  } named[] = {
      {1, "FROM_SVR"},         {10, "FROM_QVN"},           {11, "FROM_EIBD"},          {13, "FROM_LOGIC"},
      {14, "FROM_CSYSD"},      {16, "FROM_LOGD"},          {25, "FROM_LOGIC_REMOTE"},  {34, "FROM_SCENED"},
      {37, "FROM_BROADCAST"},  {44, "FROM_UPDATE_INTERN"}, {52, "FROM_XANTREX_GT30E"}, {57, "FROM_SENTIOTEC"},
  };
  for (const auto& c : named) {
    ASSERT_NE(from_id_name(c.id), nullptr) << c.id;
    EXPECT_STREQ(from_id_name(c.id), c.name);
  }
  for (unsigned id : {0u, 2u, 3u, 9u, 15u, 58u, 255u, 1000u}) EXPECT_EQ(from_id_name(id), nullptr) << id;
  // Every id from 16 to 57 has a name, each one different.
  for (unsigned id = 16; id <= FROM_MAX_ID; ++id) {
    ASSERT_NE(from_id_name(id), nullptr) << id;
    // Compares each id from 16 up against every earlier named id, the low ones included, so no two
    // ids share a string.
    for (unsigned other = 1; other < id; ++other) {
      if (from_id_name(other) != nullptr) {
        EXPECT_STRNE(from_id_name(id), from_id_name(other));
      }
    }
  }
}

TEST(Netvar, SetDataStoresTheLengthButCopiesAtMostFourteenBytes) {
  TelegramRecord t;
  Netvar_Clear(t);
  // With len 1 only one byte is copied, and data[1] keeps its cleared zero.
  const uint8_t one[1] = {0x7F};
  Netvar_Set_Data(t, one, 1);
  EXPECT_EQ(t.len, 1);
  EXPECT_EQ(t.data[0], 0x7F);
  EXPECT_EQ(t.data[1], 0);

  // A 14-byte source with a length above 14 (the text type, or a peer's
  // length byte) must not be read further.
  for (uint8_t length : {uint8_t{15}, uint8_t{255}}) {
    // The source is exactly fourteen bytes on the heap, so copying 15 or 255 bytes would run past
    // it; len still records the given length while data holds just the fourteen letters.
    std::unique_ptr<uint8_t[]> text(new uint8_t[kTelegramDataSize]);
    std::memcpy(text.get(), "ABCDEFGHIJKLMN", kTelegramDataSize);
    Netvar_Set_Data(t, text.get(), length);
    EXPECT_EQ(t.len, length);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(t.data), kTelegramDataSize), "ABCDEFGHIJKLMN");
  }
}

// From the table: len 0 and 1 give 0 and 1, from 2 upward the size is len - 1 (5 gives 4), capped
// at the fourteen data bytes, so 16 and 255 both give 14.
TEST(Netvar, ValueSizeNeverExceedsTheDataField) {
  const struct {
    uint8_t len;
    std::size_t size;
  } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {5, 4}, {15, 14}, {16, 14}, {255, 14}};
  TelegramRecord t;
  Netvar_Clear(t);
  for (const auto& c : cases) {
    t.len = c.len;
    EXPECT_EQ(telegram_value_size(t), c.size) << int(c.len);
  }
}

// Starting from the distinct record shows every field is written: source at bytes 0 to 2,
// destination at 4 to 6, from back to 0, and len and data as in the layout test, with the unused
// data bytes zeroed.
TEST(Netvar, FromValueBuildsACompleteRecord) {
  const uint8_t dst[3] = {1, 2, 3};
  const uint8_t src[3] = {15, 15, 250};
  TelegramRecord t = distinct_record();
  Netvar_From_Value(t, CMD_WRITE, dst, src, 21.5, EIS_5);
  uint8_t out[kTelegramSize];
  telegram_to_wire(t, out);
  const std::vector<uint8_t> golden = {15, 15, 250, 5, 1, 2, 3, 0, 2, 3, 0x0C, 0x33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(out, out + kTelegramSize), golden);

  // The text type encodes nothing: len 15, data all zero.
  t = distinct_record();
  // For EIS_15 the value 266 is not encoded; len becomes 15, the same over-long length
  // Netvar_Set_Data accepts above.
  Netvar_From_Value(t, CMD_RESPONSE, dst, src, 266, EIS_15);
  EXPECT_EQ(t.len, 15);
  EXPECT_EQ(t.cmd, CMD_RESPONSE);
  // from was 0x17 in the distinct record, so this shows Netvar_From_Value resets it.
  EXPECT_EQ(t.from, 0);
  const uint8_t zeros[kTelegramDataSize] = {};
  EXPECT_EQ(std::memcmp(t.data, zeros, sizeof zeros), 0);
}

TEST(Netvar, SmallSettersTouchOnlyTheirField) {
  TelegramRecord t = distinct_record();
  // Compared whole against a cleared record with only cmd set, so Netvar_Init must zero every
  // other byte of the distinct record.
  Netvar_Init(t, CMD_CSYS_ACK);
  TelegramRecord want;
  Netvar_Clear(want);
  want.cmd = CMD_CSYS_ACK;
  EXPECT_EQ(std::memcmp(&t, &want, sizeof t), 0);

  // Each argument is cut to a byte: 257 gives 1, -1 gives 255 and 0x1FF gives 255, as the
  // IsDestination check shows.
  Netvar_Set_Address3(t, 256 + 1, -1, 0x1FF);
  EXPECT_EQ(t.IsDestination(1, 255, 255), 1);
  const uint8_t src[3] = {1, 1, 9};
  Netvar_Set_Source(t, src);
  EXPECT_EQ(std::memcmp(t.src_addr, src, 3), 0);

  // The distinct record's len is 0x19, above fourteen, yet Netvar_Get_Data yields all fourteen
  // data bytes unchanged.
  t = distinct_record();
  uint8_t data[kTelegramDataSize];
  Netvar_Get_Data(t, data);
  EXPECT_EQ(std::memcmp(data, t.data, sizeof data), 0);
}

// The queue item holds a byte-for-byte copy of the record, with its origin kept apart from the
// record's own from field.
TEST(Netvar, QueueItemCarriesRecordAndOrigin) {
  SendNetvar_Item item;
  const TelegramRecord t = distinct_record();
  SendNetvar_Item_Init(item, t, FROM_LOGIC);
  EXPECT_EQ(std::memcmp(&item.telegram, &t, sizeof t), 0);
  EXPECT_EQ(item.origin, FROM_LOGIC);
}

}  // namespace
