// Modbus frames of the master and the slave: the requests the master sends
// (RTU with its CRC, TCP with its MBAP head), the replies it takes, the
// requests the slave takes and the register encodings both sides share.
//
// Readers are pure functions over the received bytes: they check the size
// and every length and count against what arrived and against the request
// the reply belongs to before they read a field, and name what was wrong.
// Writers build our own frames from typed values. The daemons do the line
// and socket work and only call in here.
//
// All 16-bit fields on the wire are big-endian, except the RTU CRC, which
// goes low byte first.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kModbusReadCoils = 1;
inline constexpr uint8_t kModbusReadDiscreteInputs = 2;
inline constexpr uint8_t kModbusReadHoldingRegisters = 3;
inline constexpr uint8_t kModbusReadInputRegisters = 4;
inline constexpr uint8_t kModbusWriteSingleCoil = 5;
inline constexpr uint8_t kModbusWriteSingleRegister = 6;
inline constexpr uint8_t kModbusReadExceptionStatus = 7;
inline constexpr uint8_t kModbusWriteMultipleCoils = 15;
inline constexpr uint8_t kModbusWriteMultipleRegisters = 16;
inline constexpr uint8_t kModbusReportSlaveId = 17;
inline constexpr uint8_t kModbusReadWriteRegisters = 23;

inline constexpr uint8_t kModbusIllegalFunction = 1;
inline constexpr uint8_t kModbusIllegalDataAddress = 2;
inline constexpr uint8_t kModbusIllegalDataValue = 3;
// The slave cannot take the request now: the master may send it again later.
inline constexpr uint8_t kModbusServerDeviceBusy = 6;

// Both sides keep a reply or request in a buffer of this size.
inline constexpr std::size_t kModbusReplyBufferSize = 255;
// A read reply's byte count fits the buffer with address, function code,
// the count itself and the CRC (RTU), or with the 9 bytes in front (TCP).
inline constexpr std::size_t kModbusMaxRtuByteCount = kModbusReplyBufferSize - 5;
inline constexpr std::size_t kModbusMaxTcpByteCount = kModbusReplyBufferSize - 9;
inline constexpr std::size_t kModbusTcpHeadSize = 6;  // transaction, protocol, length
// The largest request a master sends: a write multiple of two registers.
inline constexpr std::size_t kModbusMaxRequestSize = 17;
// What a Modbus TCP frame can hold after its 6-byte head: unit identifier
// and a PDU of at most 253 bytes.
inline constexpr std::size_t kModbusTcpMaxLength = 254;
// Reads and writes of registers carry 1 to 125 (reads) or 123 (writes)
// registers in one request.
inline constexpr uint16_t kModbusMaxReadRegisters = 125;
inline constexpr uint16_t kModbusMaxWriteRegisters = 123;

// CRC-16/MODBUS (polynomial 0xA001 reflected, initial value 0xFFFF).
uint16_t modbus_crc16(const uint8_t* data, std::size_t size);

// A request of the master: function code 1 to 4 (address, quantity), 5 and
// 6 (address, value) or 16 (address, the registers of `values`).
struct ModbusRequest {
  uint8_t unit = 0;  // slave address (RTU) or unit identifier (TCP)
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t word = 0;  // quantity of a read, value of a write single
  uint8_t value_count = 0;  // bytes of a write multiple: 2 or 4
  uint8_t values[4] = {};
};

// The RTU frame with its CRC; returns its size (8, or 9 + value_count).
std::size_t ModbusRtu_ToBytes(const ModbusRequest& request, uint8_t (&out)[kModbusMaxRequestSize]);
// The TCP frame: transaction counter, 0, protocol 0, length, unit, PDU.
// Returns its size (12, or 13 + value_count).
std::size_t ModbusTcp_ToBytes(const ModbusRequest& request, uint8_t transaction,
                              uint8_t (&out)[kModbusMaxRequestSize]);

// What a reply must look like to belong to a request.
struct ModbusExpect {
  uint8_t unit = 0;         // RTU: the slave address; TCP: not compared
  uint16_t transaction = 0; // TCP: the transaction identifier sent
  uint8_t function = 0;
  unsigned byte_count = 0;  // reads: the data bytes the quantity asks for
};
ModbusExpect modbus_expect(const ModbusRequest& request, uint8_t transaction);

// How an RTU reply goes on after its address and function code.
enum class ModbusRtuShape : uint8_t {
  kRead,         // 1-4: byte count, data, CRC
  kEcho,         // 5, 6, 15, 16: 6 more bytes
  kException,    // bit 7 set: code, CRC
  kUnsupported,  // 7, 17, 23: not taken
  kUnknown,      // anything else: nothing more to read
};
ModbusRtuShape modbus_rtu_shape(uint8_t function);

enum class ModbusReplyResult : uint8_t {
  kOk,
  kTooShort,      // fewer bytes than the frame needs
  kTooLong,       // more bytes than the frame has, or more than the buffer holds
  kLengthField,   // TCP: the length field differs from the bytes that follow it
  kByteCount,     // a read's byte count differs from the request's
  kBadCrc,        // RTU: the CRC does not match
  kMismatch,      // address / transaction or function code of another request
  kException,     // a valid exception reply
  kUnsupported,   // function code 7, 17 or 23
  kUnknownFunction,
};
const char* modbus_reply_result_text(ModbusReplyResult result);

struct ModbusReply {
  uint8_t unit = 0;
  uint8_t function = 0;        // as received, bit 7 included
  uint16_t transaction = 0;    // TCP
  uint8_t exception = 0;       // kException: the exception code
  uint16_t crc_received = 0;   // kBadCrc: the CRC as received ...
  uint16_t crc_computed = 0;   // ... and as computed
  const uint8_t* data = nullptr;  // a read's data bytes, inside the parsed span
  std::size_t data_size = 0;      // = the byte count
};

// A whole RTU reply: address, function code, body, CRC.
ModbusReplyResult parse_modbus_rtu_reply(const uint8_t* data, std::size_t size, const ModbusExpect& expect,
                                         ModbusReply& out);
// A whole TCP reply: the 6-byte head, unit identifier and PDU. The unit
// identifier is not compared: gateways answer with their own.
ModbusReplyResult parse_modbus_tcp_reply(const uint8_t* data, std::size_t size, const ModbusExpect& expect,
                                         ModbusReply& out);

// --- Values of a read reply (the master's polled values).

// Bytes per variable for a register count: 8 for 4, 6 for 3, 4 for 2, else 2.
std::size_t modbus_variable_width(uint16_t registers);
// Variable j of a register reply: its w bytes in the order of the swap mode
// (0 all reversed, 2 words reversed, anything else as received). False when
// they lie beyond the received data.
bool modbus_register_variable(const uint8_t* data, std::size_t size, std::size_t j, std::size_t w,
                              uint16_t swap_mode, uint8_t* out);
// Bit variable j of a coil or input reply: bit j mod 8 of byte j div 8 when
// `single_bits`, else that whole byte. False beyond the received data.
bool modbus_bit_variable(const uint8_t* data, std::size_t size, std::size_t j, bool single_bits, double& value);

// --- Register encodings of the slave, the same for reads and writes: an
// EIS 9 (float) or EIS 11 (32-bit) value asked for with more than one
// register takes two registers, most significant first; anything else one
// register, a signed 16-bit number.
unsigned modbus_value_registers(uint8_t eis_typ, uint16_t count);
// The value's registers (2 or 4 bytes) into out; returns the byte count.
std::size_t modbus_put_value(uint8_t eis_typ, uint16_t count, double value, uint8_t* out);
// The value that registers written with that encoding stand for.
double modbus_get_value(uint8_t eis_typ, uint16_t count, const uint8_t* registers);

// --- Requests the slave takes.

struct ModbusTcpRequest {
  uint16_t transaction = 0;
  uint16_t protocol = 0;
  uint16_t length = 0;
  uint8_t unit = 0;
  uint8_t function = 0;
  uint16_t address = 0;
  uint16_t word = 0;  // count of a read or write multiple, value of a write single
  uint8_t byte_count = 0;
  const uint8_t* values = nullptr;  // write multiple: its value bytes
};

enum class ModbusRequestResult : uint8_t {
  kOk,
  kTooShort,       // fewer than head, unit identifier and function code
  kLengthField,    // the length field differs from the bytes that follow it
  kBadLength,      // wrong size for its function code (answered with exception 3)
  kBadCount,       // count outside its range or byte count not 2 x count (exception 3)
  kUnknownFunction,  // answered with exception 1
};
const char* modbus_request_result_text(ModbusRequestResult result);

// The frame size a 6-byte head announces.
inline std::size_t modbus_tcp_frame_size(const uint8_t* head) {
  return kModbusTcpHeadSize + ((static_cast<std::size_t>(head[4]) << 8) | head[5]);
}
// One whole request: 3 and 4 read (6 bytes after the head), 6 write single
// (6 bytes), 16 write multiple (7 + byte count, byte count = 2 x count).
// Function code and head are filled in whenever they arrived, so a refusal
// can be answered.
ModbusRequestResult parse_modbus_tcp_request(const uint8_t* data, std::size_t size, ModbusTcpRequest& out);
// The 9-byte exception reply to a request.
std::size_t ModbusTcp_Exception(const ModbusTcpRequest& request, uint8_t code, uint8_t* out);
