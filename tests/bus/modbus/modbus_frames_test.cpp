// Modbus frames: the requests the master sends, which replies it takes and
// which it refuses, the variables taken from a reply, and the slave's
// answers to well-formed and malformed requests.
#include "bus/modbus/modbus_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bus/modbus/modbus_slave.h"
#include "foundation/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC low byte first, then the high byte. For example, 01 03 00 00 00 01 has the CRC
// 0x0A84 and so ends in 84 0A.
Bytes WithCrc(Bytes b) {
  const uint16_t crc = modbus_crc16(b.data(), b.size());
  b.push_back(static_cast<uint8_t>(crc));
  b.push_back(static_cast<uint8_t>(crc >> 8));
  return b;
}

// Takes the first argument by value and returns it with the bytes of the second appended. This
// lets the case tables build glued or padded buffers inline.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Serves both reads and writes. `word` holds the quantity of a read, or the value of a single
// write (such as 0xFF00 for a coil), and is encoded as given.
ModbusRequest Read(uint8_t unit, uint8_t fc, uint16_t address, uint16_t quantity) {
  ModbusRequest r;
  r.unit = unit;
  r.function = fc;
  r.address = address;
  r.word = quantity;
  return r;
}

TEST(ModbusFrames, CrcAndRequestsAreTheKnownBytes) {
  // The worked example of the Modbus serial line guide: 01 03 00 00 00 01 84 0A.
  const Bytes read = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(modbus_crc16(read.data(), read.size()), 0x0A84);

  uint8_t out[kModbusMaxRequestSize];
  // RTU layout: unit, function, address high then low, quantity high then low, CRC low then high.
  std::size_t n = ModbusRtu_ToBytes(Read(1, 3, 0, 1), out);
  EXPECT_EQ(Bytes(out, out + n), Bytes({0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));

  // 0x1FF & 0xFF gives unit 255. The TCP head is the transaction 7 as 7 0, protocol 0 0, then
  // length 6, which counts the unit, function and four field bytes.
  n = ModbusTcp_ToBytes(Read(0x1FF & 0xFF, 4, 0x1234, 10), 7, out);
  EXPECT_EQ(Bytes(out, out + n), Bytes({7, 0, 0, 0, 0, 6, 0xFF, 4, 0x12, 0x34, 0, 10}));

  ModbusRequest coil = Read(17, kModbusWriteSingleCoil, 0x00AC, 0xFF00);
  n = ModbusRtu_ToBytes(coil, out);
  EXPECT_EQ(Bytes(out, out + n), WithCrc({17, 5, 0x00, 0xAC, 0xFF, 0x00}));

  // Quantity 0 is passed, yet the frame carries 0 2. The register count follows from value_count 4
  // bytes. The length is 11 = unit + function + address(2) + count(2) + byte count(1) + four value
  // bytes. 12.5f big-endian is 41 48 00 00.
  ModbusRequest multi = Read(1, kModbusWriteMultipleRegisters, 2, 0);
  multi.value_count = 4;
  qv::put_f32be(multi.values, 12.5f);
  n = ModbusTcp_ToBytes(multi, 255, out);
  EXPECT_EQ(Bytes(out, out + n), Bytes({255, 0, 0, 0, 0, 11, 1, 16, 0, 2, 0, 2, 4, 0x41, 0x48, 0, 0}));
}

// One row per reply shape. `name` reaches SCOPED_TRACE, so a failing row can be told apart.
struct ReplyCase {
  const char* name;
  Bytes reply;
  ModbusReplyResult result;
};

TEST(ModbusFrames, RtuRepliesAreCheckedAgainstTheirRequest) {
  // Read of 2 holding registers at slave 5: 4 data bytes expected.
  const ModbusExpect expect = modbus_expect(Read(5, 3, 0, 2), 0);
  const Bytes good = WithCrc({5, 3, 4, 0x11, 0x22, 0x33, 0x44});
  Bytes bad_crc = good;
  // Flips the low bit of the CRC's high byte, so only the checksum is wrong.
  bad_crc.back() ^= 1;
  // Per the rows, a longer buffer is kTooLong even when it holds a whole second frame. A shorter,
  // well-checksummed frame with byte count 2 is kByteCount. A slave or function mismatch is
  // kMismatch. An unknown function whose tail is not its CRC reads as kBadCrc, while code 17 with
  // a correct CRC is kUnsupported.
  const ReplyCase cases[] = {
      {"a good reply", good, ModbusReplyResult::kOk},
      {"nothing", {}, ModbusReplyResult::kTooShort},
      {"address only", {5}, ModbusReplyResult::kTooShort},
      {"data cut short", Bytes(good.begin(), good.end() - 3), ModbusReplyResult::kTooShort},
      {"one byte too many", Cat(good, {0}), ModbusReplyResult::kTooLong},
      {"two frames in one buffer", Cat(good, good), ModbusReplyResult::kTooLong},
      {"wrong CRC", bad_crc, ModbusReplyResult::kBadCrc},
      {"byte count of another quantity", WithCrc({5, 3, 2, 0x11, 0x22}), ModbusReplyResult::kByteCount},
      {"byte count beyond the buffer", Cat({5, 3, 251}, Bytes(253, 0)), ModbusReplyResult::kTooLong},
      {"reply of another slave", WithCrc({6, 3, 4, 1, 2, 3, 4}), ModbusReplyResult::kMismatch},
      {"reply of another function", WithCrc({5, 4, 4, 1, 2, 3, 4}), ModbusReplyResult::kMismatch},
      {"echo of a write", WithCrc({5, 6, 0, 1, 0, 2}), ModbusReplyResult::kMismatch},
      {"exception", {5, 0x83, 2, 0xAA, 0xBB}, ModbusReplyResult::kException},
      {"exception of another slave", {9, 0x83, 2, 0, 0}, ModbusReplyResult::kMismatch},
      {"exception cut short", {5, 0x83, 2}, ModbusReplyResult::kTooShort},
      {"function code 17", WithCrc({5, 17, 0}), ModbusReplyResult::kUnsupported},
      {"unknown function code", {5, 0x41, 0, 0}, ModbusReplyResult::kBadCrc},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusReply r;
    EXPECT_EQ(parse_modbus_rtu_reply(c.reply.data(), c.reply.size(), expect, r), c.result);
    if (c.result == ModbusReplyResult::kOk) {
      EXPECT_EQ(Bytes(r.data, r.data + r.data_size), Bytes({0x11, 0x22, 0x33, 0x44}));
    } else {
      // After a failure, the data must be empty, except for the results listed here, where
      // whatever the parser left in r is accepted.
      EXPECT_EQ(r.data_size == 0 || c.result == ModbusReplyResult::kByteCount || c.result == ModbusReplyResult::kTooLong ||
                    c.result == ModbusReplyResult::kMismatch || c.result == ModbusReplyResult::kBadCrc,
                true);
    }
  }
  ModbusReply r;
  // The third byte of an exception reply, here 11, is reported in r.exception.
  const Bytes exc = {5, 0x83, 11, 0, 0};
  ASSERT_EQ(parse_modbus_rtu_reply(exc.data(), exc.size(), expect, r), ModbusReplyResult::kException);
  EXPECT_EQ(r.exception, 11);
  // Coils: 10 coils are 2 bytes; a write's echo is taken whole.
  EXPECT_EQ(modbus_expect(Read(1, 1, 0, 10), 0).byte_count, 2u);
  // A write-single reply echoes the six request bytes plus CRC. With 0xFFFF as the value, this is
  // accepted as kOk, not checked as a read's byte count.
  const Bytes echo = WithCrc({1, 6, 0, 7, 0xFF, 0xFF});
  EXPECT_EQ(parse_modbus_rtu_reply(echo.data(), echo.size(), modbus_expect(Read(1, 6, 7, 0xFFFF), 0), r),
            ModbusReplyResult::kOk);
}

TEST(ModbusFrames, TcpRepliesAreCheckedAgainstTheirRequest) {
  const ModbusExpect expect = modbus_expect(Read(1, 4, 0, 1), 9);  // transaction 9 00
  // Length 5 counts unit 1, function 4, byte count 2 and the two data bytes AB CD.
  const Bytes good = {9, 0, 0, 0, 0, 5, 1, 4, 2, 0xAB, 0xCD};
  // The unit identifier is not compared (77 passes). The transaction and function are compared. A
  // length field that disagrees with the buffer, including two frames in one buffer, gives
  // kLengthField. An exception frame with an extra byte is kTooLong even though its length field 4
  // matches.
  const ReplyCase cases[] = {
      {"a good reply", good, ModbusReplyResult::kOk},
      {"head only", Bytes(good.begin(), good.begin() + 6), ModbusReplyResult::kTooShort},
      {"length field too large", {9, 0, 0, 0, 0, 9, 1, 4, 2, 0xAB, 0xCD}, ModbusReplyResult::kLengthField},
      {"length field too small", {9, 0, 0, 0, 0, 3, 1, 4, 2, 0xAB, 0xCD}, ModbusReplyResult::kLengthField},
      {"two frames in one buffer", Cat(good, good), ModbusReplyResult::kLengthField},
      {"byte count beyond the data", {9, 0, 0, 0, 0, 5, 1, 4, 4, 0xAB, 0xCD}, ModbusReplyResult::kTooShort},
      {"byte count of another quantity", {9, 0, 0, 0, 0, 7, 1, 4, 4, 1, 2, 3, 4}, ModbusReplyResult::kByteCount},
      {"a stale transaction", {8, 0, 0, 0, 0, 5, 1, 4, 2, 0xAB, 0xCD}, ModbusReplyResult::kMismatch},
      {"another function code", {9, 0, 0, 0, 0, 5, 1, 3, 2, 0xAB, 0xCD}, ModbusReplyResult::kMismatch},
      {"another unit identifier is taken", {9, 0, 0, 0, 0, 5, 77, 4, 2, 0xAB, 0xCD}, ModbusReplyResult::kOk},
      {"exception", {9, 0, 0, 0, 0, 3, 1, 0x84, 2}, ModbusReplyResult::kException},
      {"exception with a tail", {9, 0, 0, 0, 0, 4, 1, 0x84, 2, 0}, ModbusReplyResult::kTooLong},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusReply r;
    EXPECT_EQ(parse_modbus_tcp_reply(c.reply.data(), c.reply.size(), expect, r), c.result);
  }
  ModbusReply r;
  // On success, data points just past the byte count, at the two register bytes.
  ASSERT_EQ(parse_modbus_tcp_reply(good.data(), good.size(), expect, r), ModbusReplyResult::kOk);
  EXPECT_EQ(Bytes(r.data, r.data + r.data_size), Bytes({0xAB, 0xCD}));
  // A 300-byte buffer is refused as kTooLong.
  const Bytes big(300, 0);
  EXPECT_EQ(parse_modbus_tcp_reply(big.data(), big.size(), expect, r), ModbusReplyResult::kTooLong);
}

// Arguments are data, data size, variable index, width and swap mode. The variable starts at index
// × width, so index 2 of width 2 starts at byte 4.
TEST(ModbusFrames, VariablesFollowTheSwapModeAndStayInsideTheData) {
  const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  uint8_t v[8];
  // Mode 0 reverses all bytes: 11 22 33 44 becomes 44 33 22 11.
  ASSERT_TRUE(modbus_register_variable(data.data(), 4, 0, 4, 0, v));
  EXPECT_EQ(Bytes(v, v + 4), Bytes({0x44, 0x33, 0x22, 0x11}));
  // Mode 2 reverses the order of the 16-bit registers and keeps the byte order inside each.
  ASSERT_TRUE(modbus_register_variable(data.data(), 4, 0, 4, 2, v));
  EXPECT_EQ(Bytes(v, v + 4), Bytes({0x33, 0x44, 0x11, 0x22}));
  // Mode 1 copies the bytes unchanged.
  ASSERT_TRUE(modbus_register_variable(data.data(), 4, 0, 4, 1, v));
  EXPECT_EQ(Bytes(v, v + 4), Bytes({0x11, 0x22, 0x33, 0x44}));
  // With three registers, mode 2 gives 5566 3344 1122.
  ASSERT_TRUE(modbus_register_variable(data.data(), 6, 0, 6, 2, v));
  EXPECT_EQ(Bytes(v, v + 6), Bytes({0x55, 0x66, 0x33, 0x44, 0x11, 0x22}));
  ASSERT_TRUE(modbus_register_variable(data.data(), 6, 2, 2, 1, v));
  EXPECT_EQ(Bytes(v, v + 2), Bytes({0x55, 0x66}));
  // Only what arrived: the second 4-byte variable of 6 bytes is not there.
  EXPECT_FALSE(modbus_register_variable(data.data(), 6, 1, 4, 1, v));
  EXPECT_FALSE(modbus_register_variable(nullptr, 0, 0, 2, 1, v));
  EXPECT_EQ(modbus_variable_width(0), 2u);
  EXPECT_EQ(modbus_variable_width(3), 6u);
  EXPECT_EQ(modbus_variable_width(32), 2u);

  // Ten coils in two bytes: bits 0-7 of the first, 0-1 of the second.
  const Bytes coils = {0b10000001, 0b10};
  double b = -1;
  // Index 7 is bit 7 of the first byte (0b10000001), which is set.
  ASSERT_TRUE(modbus_bit_variable(coils.data(), 2, 7, true, b));
  EXPECT_EQ(b, 1);
  // Index 9 is bit 1 of the second byte (0b10), which is set.
  ASSERT_TRUE(modbus_bit_variable(coils.data(), 2, 9, true, b));
  EXPECT_EQ(b, 1);
  // Index 8 is bit 0 of the second byte, which is clear. With the fourth argument false, the
  // result asserted here is 2.
  ASSERT_TRUE(modbus_bit_variable(coils.data(), 2, 8, false, b));
  EXPECT_EQ(b, 2);
  // A size of 1 leaves no byte for index 8, so the call fails.
  EXPECT_FALSE(modbus_bit_variable(coils.data(), 1, 8, true, b));
}

struct RequestCase {
  const char* name;
  Bytes request;
  ModbusRequestResult result;
};

// The length field counts the bytes after the six-byte head. A read must have exactly 6 and a
// quantity of 1..125 (0 and 126 are kBadCount). For write multiple, the byte count must be twice
// the register count (kBadCount), and the values must fill that byte count (kBadLength).
TEST(ModbusFrames, SlaveRequestsAreMeasuredByTheirFunctionCode) {
  const RequestCase cases[] = {
      {"read", {0, 1, 0, 0, 0, 6, 1, 3, 0, 10, 0, 2}, ModbusRequestResult::kOk},
      {"write single", {0, 1, 0, 0, 0, 6, 1, 6, 0, 10, 0xFF, 0xFF}, ModbusRequestResult::kOk},
      {"write multiple", {0, 1, 0, 0, 0, 11, 1, 16, 0, 10, 0, 2, 4, 1, 2, 3, 4}, ModbusRequestResult::kOk},
      {"head only, length 0", {0, 1, 0, 0, 0, 0}, ModbusRequestResult::kTooShort},
      {"length 1: no function code", {0, 1, 0, 0, 0, 1, 1}, ModbusRequestResult::kTooShort},
      {"length field beyond the data", {0, 1, 0, 0, 0, 9, 1, 3, 0, 10, 0, 2}, ModbusRequestResult::kLengthField},
      {"read cut short", {0, 1, 0, 0, 0, 4, 1, 3, 0, 10}, ModbusRequestResult::kBadLength},
      {"read with a tail", {0, 1, 0, 0, 0, 7, 1, 3, 0, 10, 0, 2, 9}, ModbusRequestResult::kBadLength},
      {"read of 0 registers", {0, 1, 0, 0, 0, 6, 1, 4, 0, 10, 0, 0}, ModbusRequestResult::kBadCount},
      {"read of 126 registers", {0, 1, 0, 0, 0, 6, 1, 4, 0, 10, 0, 126}, ModbusRequestResult::kBadCount},
      {"write multiple, byte count not 2 x count", {0, 1, 0, 0, 0, 9, 1, 16, 0, 10, 0, 2, 2, 1, 2},
       ModbusRequestResult::kBadCount},
      {"write multiple, fewer values than the byte count", {0, 1, 0, 0, 0, 9, 1, 16, 0, 10, 0, 2, 4, 1, 2},
       ModbusRequestResult::kBadLength},
      {"write multiple without byte count", {0, 1, 0, 0, 0, 6, 1, 16, 0, 10, 0, 1}, ModbusRequestResult::kBadLength},
      {"unknown function code", {0, 1, 0, 0, 0, 2, 1, 43}, ModbusRequestResult::kUnknownFunction},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModbusTcpRequest r;
    EXPECT_EQ(parse_modbus_tcp_request(c.request.data(), c.request.size(), r), c.result);
  }
}

// The slave's register table for the answers.
std::vector<ModbusSlaveUnit> Table() {
  // Every entry is marked Signed, so 16-bit writes such as 0xFFFF and 0xFF38 read back negative.
  auto entry = [](int32_t reg, uint16_t fc, uint8_t eis, double value) {
    ModbusSlaveUnit e{};
    e.register_addr = reg;
    e.function_code = fc;
    e.eib_unit.Eis_Typ = eis;
    e.eib_unit.Signed = 1;
    EibUnit_Set_Value(e.eib_unit, value);
    return e;
  };
  // Register 10 appears under both function 3 and function 16, so a lookup must match function and
  // address together. Per the tests, type 9 answers as a float over two registers, 10 as 16 bits
  // and 11 as 32 bits.
  return {entry(10, 3, 9, 21.5), entry(20, 4, 10, 1234), entry(30, 3, 11, 70000), entry(10, 16, 9, 0),
          entry(40, 6, 5, 0), entry(50, 16, 10, 0)};
}

// `written` receives the index of the table entry a write changed, or -1. The reply is cut to the
// reply_size the answer reports.
Bytes SlaveReply(std::vector<ModbusSlaveUnit>& table, const Bytes& request, int* written = nullptr) {
  uint8_t reply[kModbusSlaveReplySize];
  const ModbusSlaveAnswer a = ModbusSlave_Answer(request.data(), request.size(), table, reply);
  if (written) *written = a.written;
  return Bytes(reply, reply + a.reply_size);
}

// Builds a TCP request with transaction 12 34, protocol 0 and length 6: unit, function, then
// address and word, each big-endian.
Bytes Req(uint8_t unit, uint8_t fc, uint16_t addr, uint16_t word) {
  return {0x12, 0x34, 0, 0, 0, 6, unit, fc, static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
          static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
}

TEST(ModbusSlaveAnswer, ReadsEncodeByUnitTypeAndCount) {
  auto table = Table();
  // A float read with 2 registers; with 1 it is a 16-bit integer.
  EXPECT_EQ(SlaveReply(table, Req(7, 3, 10, 2)), Bytes({0x12, 0x34, 0, 0, 0, 7, 7, 3, 4, 0x41, 0xAC, 0, 0}));
  // 21.5 goes out as the integer 21 (00 15).
  EXPECT_EQ(SlaveReply(table, Req(7, 3, 10, 1)), Bytes({0x12, 0x34, 0, 0, 0, 5, 7, 3, 2, 0, 21}));
  // A 16-bit value read as two registers is sent twice.
  EXPECT_EQ(SlaveReply(table, Req(1, 4, 20, 2)), Bytes({0x12, 0x34, 0, 0, 0, 7, 1, 4, 4, 0x04, 0xD2, 0x04, 0xD2}));
  // A 32-bit value read as four registers, twice, most significant first.
  EXPECT_EQ(SlaveReply(table, Req(1, 3, 30, 4)),
            Bytes({0x12, 0x34, 0, 0, 0, 11, 1, 3, 8, 0x00, 0x01, 0x11, 0x70, 0x00, 0x01, 0x11, 0x70}));
  // Half a 32-bit value is refused, and so is a register of another
  // function code or address; the unit identifier is echoed.
  EXPECT_EQ(SlaveReply(table, Req(1, 3, 30, 3)), Bytes({0x12, 0x34, 0, 0, 0, 3, 1, 0x83, 3}));
  // Register 20 exists only under function 4, so a function-3 read gets exception 2. Unit 200 is
  // echoed in the reply.
  EXPECT_EQ(SlaveReply(table, Req(200, 3, 20, 1)), Bytes({0x12, 0x34, 0, 0, 0, 3, 200, 0x83, 2}));
  EXPECT_EQ(SlaveReply(table, Req(1, 4, 99, 1)), Bytes({0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 2}));
  // 126 registers is out of range, giving exception 3 (range check).
  EXPECT_EQ(SlaveReply(table, Req(1, 4, 20, 126)), Bytes({0x12, 0x34, 0, 0, 0, 3, 1, 0x84, 3}));
  // Function 5 is not answered, giving exception 1 in reply code 0x85.
  EXPECT_EQ(SlaveReply(table, {0x12, 0x34, 0, 0, 0, 2, 1, 5}), Bytes({0x12, 0x34, 0, 0, 0, 3, 1, 0x85, 1}));
  // A read of 125 registers fills 125 registers.
  const Bytes full = SlaveReply(table, Req(1, 4, 20, 125));
  // Nine bytes of head, unit, function and byte count, then 250 data bytes. The last register, at
  // bytes 257 and 258, still repeats 1234 as 04 D2.
  ASSERT_EQ(full.size(), 9u + 250u);
  EXPECT_EQ(full[8], 250);
  EXPECT_EQ(full[257], 0x04);
  EXPECT_EQ(full[258], 0xD2);
}

TEST(ModbusSlaveAnswer, WritesChangeTheUnitAndEcho) {
  auto table = Table();
  int written = -1;
  // Write single 0xFFFF is -1.
  EXPECT_EQ(SlaveReply(table, Req(3, 6, 40, 0xFFFF), &written), Req(3, 6, 40, 0xFFFF));
  // Index 4 is the entry at register 40 under function 6.
  EXPECT_EQ(written, 4);
  EXPECT_EQ(EibUnit_Get_Value(table[4].eib_unit), -1);
  // Write single to a read register: exception 2, nothing changes.
  EXPECT_EQ(SlaveReply(table, Req(3, 6, 20, 5), &written), Bytes({0x12, 0x34, 0, 0, 0, 3, 3, 0x86, 2}));
  // The refused write leaves written at -1, and entry 1 keeps 1234.
  EXPECT_EQ(written, -1);
  EXPECT_EQ(EibUnit_Get_Value(table[1].eib_unit), 1234);

  // Write multiple: a float in two registers, applied and echoed.
  const Bytes f = {0, 9, 0, 0, 0, 11, 1, 16, 0, 10, 0, 2, 4, 0x42, 0x48, 0, 0};
  // The echo keeps the request's transaction 0 9, sets the length to 6, and returns unit,
  // function, address and count. 0x42480000 is 50.0 and lands in entry 3.
  EXPECT_EQ(SlaveReply(table, f, &written), Bytes({0, 9, 0, 0, 0, 6, 1, 16, 0, 10, 0, 2}));
  EXPECT_EQ(written, 3);
  EXPECT_EQ(EibUnit_Get_Value(table[3].eib_unit), 50.0);
  // Three registers of a float are refused; one is a 16-bit number, as a
  // read of one register gives it.
  const Bytes three = {0, 9, 0, 0, 0, 13, 1, 16, 0, 10, 0, 3, 6, 0x42, 0x48, 0, 0, 0, 0};
  // The exception code is 16 | 0x80 = 0x90, with code 3.
  EXPECT_EQ(SlaveReply(table, three, &written), Bytes({0, 9, 0, 0, 0, 3, 1, 0x90, 3}));
  EXPECT_EQ(written, -1);
  const Bytes one = {0, 9, 0, 0, 0, 9, 1, 16, 0, 10, 0, 1, 2, 0xFF, 0x38};
  // One register FF 38 is stored as the signed 16-bit number -200.
  EXPECT_EQ(SlaveReply(table, one, &written), Bytes({0, 9, 0, 0, 0, 6, 1, 16, 0, 10, 0, 1}));
  EXPECT_EQ(EibUnit_Get_Value(table[3].eib_unit), -200);
  const Bytes reg = {0, 9, 0, 0, 0, 9, 1, 16, 0, 50, 0, 1, 2, 0x01, 0x38};
  // Register 50 is of type 10: 01 38 is 312, written into entry 5.
  EXPECT_EQ(SlaveReply(table, reg, &written), Bytes({0, 9, 0, 0, 0, 6, 1, 16, 0, 50, 0, 1}));
  EXPECT_EQ(written, 5);
  EXPECT_EQ(EibUnit_Get_Value(table[5].eib_unit), 312);
  // A request without function code gets no reply and writes nothing.
  EXPECT_TRUE(SlaveReply(table, {0, 9, 0, 0, 0, 1, 1}, &written).empty());
  EXPECT_EQ(written, -1);
}

}  // namespace
