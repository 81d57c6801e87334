// Modbus frames; see modbus_frames.h.
#include "bus/modbus/modbus_frames.h"

#include <cassert>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/saturate.h"

namespace {

// The table of the reflected polynomial 0xA001, built once.
struct CrcTable {
  uint16_t v[256];
  // Each entry is its byte shifted right eight times, xor-ing 0xA001 whenever a 1 bit falls out; 1
  // passes A001, F001, D801, CC01, C601, C301, C181 and ends as C0C1.
  CrcTable() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
      v[i] = c;
    }
  }
};

// The PDU of a request: function code, address, word, and for a write
// multiple the byte count and the values.
void put_pdu(qv::ByteWriter& w, const ModbusRequest& r) {
  w.u8(r.function);
  w.u16be(r.address);
  // For write multiple registers the quantity is value_count / 2 registers, then the byte count
  // and the value bytes; only one or two registers are built.
  if (r.function == kModbusWriteMultipleRegisters) {
    assert(r.value_count == 2 || r.value_count == 4);
    w.u16be(static_cast<uint16_t>(r.value_count / 2));
    w.u8(r.value_count);
    w.bytes(r.values, r.value_count);
  } else {
    // For a read this word is the count, for a single write the value.
    w.u16be(r.word);
  }
}

std::size_t pdu_size(const ModbusRequest& r) {
  // 5 is function, address and word; write multiple has function, address, quantity, byte count
  // and values, 1 + 2 + 2 + 1 + n, so 10 for 4 value bytes.
  return r.function == kModbusWriteMultipleRegisters ? 6u + r.value_count : 5u;
}

bool is_read(uint8_t function) { return function >= kModbusReadCoils && function <= kModbusReadInputRegisters; }

bool is_echo(uint8_t function) {
  return function == kModbusWriteSingleCoil || function == kModbusWriteSingleRegister ||
         function == kModbusWriteMultipleCoils || function == kModbusWriteMultipleRegisters;
}

}  // namespace

uint16_t modbus_crc16(const uint8_t* data, std::size_t size) {
  static const CrcTable table;
  // Starts at 0xFFFF and works low bit first: each byte picks the table entry by the low byte of
  // crc xor the data byte.
  uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < size; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ table.v[(crc ^ data[i]) & 0xFF]);
  return crc;
}

std::size_t ModbusRtu_ToBytes(const ModbusRequest& request, uint8_t (&out)[kModbusMaxRequestSize]) {
  qv::ByteWriter w(out, sizeof out);
  w.u8(request.unit);
  put_pdu(w, request);
  const std::size_t body = w.size();
  // The CRC covers unit and PDU and goes out low byte first; a read request is 1 + 5 + 2 = 8
  // bytes.
  w.u16le(modbus_crc16(out, body));
  assert(w.ok() && w.size() == 3 + pdu_size(request));
  return w.size();
}

std::size_t ModbusTcp_ToBytes(const ModbusRequest& request, uint8_t transaction,
                              uint8_t (&out)[kModbusMaxRequestSize]) {
  qv::ByteWriter w(out, sizeof out);
  // The 8-bit transaction becomes the high byte of the transaction field and the low byte is 0,
  // matching modbus_expect's transaction << 8; protocol 0 follows.
  w.u8(transaction);
  w.u8(0);
  w.u16be(0);
  // The length counts the unit byte and the PDU, 6 for a read, which makes 12 bytes in all.
  w.u16be(static_cast<uint16_t>(1 + pdu_size(request)));
  w.u8(request.unit);
  put_pdu(w, request);
  assert(w.ok() && w.size() == 7 + pdu_size(request));
  return w.size();
}

ModbusExpect modbus_expect(const ModbusRequest& request, uint8_t transaction) {
  ModbusExpect e;
  e.unit = request.unit;
  e.transaction = static_cast<uint16_t>(transaction << 8);
  e.function = request.function;
  if (request.function == kModbusReadCoils || request.function == kModbusReadDiscreteInputs) {
    // Bits pack eight to a byte, rounded up, so 10 coils give 2 bytes; registers take 2 bytes
    // each, so 3 give 6. Writes keep byte_count as ModbusExpect initialises it.
    e.byte_count = (static_cast<unsigned>(request.word) + 7) / 8;
  } else if (request.function == kModbusReadHoldingRegisters || request.function == kModbusReadInputRegisters) {
    e.byte_count = 2u * request.word;
  }
  return e;
}

ModbusRtuShape modbus_rtu_shape(uint8_t function) {
  // The high bit marks an exception reply whatever the code below it.
  if (function & 0x80) return ModbusRtuShape::kException;
  if (is_read(function)) return ModbusRtuShape::kRead;
  if (is_echo(function)) return ModbusRtuShape::kEcho;
  if (function == kModbusReadExceptionStatus || function == kModbusReportSlaveId ||
      function == kModbusReadWriteRegisters) {
    return ModbusRtuShape::kUnsupported;
  }
  return ModbusRtuShape::kUnknown;
}

const char* modbus_reply_result_text(ModbusReplyResult result) {
  switch (result) {
    case ModbusReplyResult::kOk: return "ok";
    case ModbusReplyResult::kTooShort: return "too short";
    case ModbusReplyResult::kTooLong: return "too long";
    case ModbusReplyResult::kLengthField: return "length field differs from the data";
    case ModbusReplyResult::kByteCount: return "byte count differs from the request";
    case ModbusReplyResult::kBadCrc: return "wrong CRC";
    case ModbusReplyResult::kMismatch: return "reply to another request";
    case ModbusReplyResult::kException: return "exception";
    case ModbusReplyResult::kUnsupported: return "function code not supported";
    case ModbusReplyResult::kUnknownFunction: return "unknown function code";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

ModbusReplyResult parse_modbus_rtu_reply(const uint8_t* data, std::size_t size, const ModbusExpect& expect,
                                         ModbusReply& out) {
  out = ModbusReply{};
  if (size > kModbusReplyBufferSize) return ModbusReplyResult::kTooLong;
  qv::ByteReader r(data, size);
  out.unit = r.u8();
  out.function = r.u8();
  if (!r.ok()) return ModbusReplyResult::kTooShort;

  std::size_t frame = 0;  // bytes before the CRC
  switch (modbus_rtu_shape(out.function)) {
    case ModbusRtuShape::kException:
      // An exception ends the exchange whatever its CRC says.
      out.exception = r.u8();
      r.skip(2);
      if (!r.ok()) return ModbusReplyResult::kTooShort;
      // An exception frame is exactly unit, function, code and two CRC bytes, five in all.
      if (!r.done()) return ModbusReplyResult::kTooLong;
      if (out.unit != expect.unit || (out.function & 0x7F) != expect.function) return ModbusReplyResult::kMismatch;
      return ModbusReplyResult::kException;
    case ModbusRtuShape::kRead: {
      const uint8_t count = r.u8();
      if (!r.ok()) return ModbusReplyResult::kTooShort;
      // A count over kModbusMaxRtuByteCount is refused as too long before its bytes are taken.
      if (count > kModbusMaxRtuByteCount) return ModbusReplyResult::kTooLong;
      out.data = r.bytes(count);
      out.data_size = count;
      // The CRC covers unit, function, count and the data: count 4 gives 7 bytes before the CRC
      // and 9 in all.
      frame = 3u + count;
      break;
    }
    case ModbusRtuShape::kEcho:
      r.skip(4);
      // An echo holds unit, function and four bytes of address and value or quantity: six before
      // the CRC, eight in all.
      frame = 6;
      break;
    case ModbusRtuShape::kUnsupported:
      return ModbusReplyResult::kUnsupported;
    case ModbusRtuShape::kUnknown:
      frame = 0;  // nothing is known of its body: checked as a frame of no bytes
      r = qv::ByteReader(data, size);
      break;
  }
  out.crc_received = r.u16le();
  if (!r.ok()) {
    // A reply cut short in its data leaves no pointer to bytes that never came.
    out.data = nullptr;
    out.data_size = 0;
    return ModbusReplyResult::kTooShort;
  }
  out.crc_computed = modbus_crc16(data, frame);
  // The CRC is tested before trailing bytes and the match with the request, so a damaged frame
  // reports a wrong CRC.
  if (out.crc_received != out.crc_computed) return ModbusReplyResult::kBadCrc;
  if (modbus_rtu_shape(out.function) == ModbusRtuShape::kUnknown) return ModbusReplyResult::kUnknownFunction;
  if (!r.done()) return ModbusReplyResult::kTooLong;
  if (out.unit != expect.unit || out.function != expect.function) return ModbusReplyResult::kMismatch;
  // Only reads carry a byte count to compare with the request.
  if (is_read(out.function) && out.data_size != expect.byte_count) return ModbusReplyResult::kByteCount;
  return ModbusReplyResult::kOk;
}

ModbusReplyResult parse_modbus_tcp_reply(const uint8_t* data, std::size_t size, const ModbusExpect& expect,
                                         ModbusReply& out) {
  out = ModbusReply{};
  if (size > kModbusReplyBufferSize) return ModbusReplyResult::kTooLong;
  qv::ByteReader r(data, size);
  out.transaction = r.u16be();
  r.skip(2);  // protocol identifier
  const uint16_t length = r.u16be();
  out.unit = r.u8();
  out.function = r.u8();
  if (!r.ok()) return ModbusReplyResult::kTooShort;
  // The length field must equal the bytes after the head; for a reply of 2 registers that is unit,
  // function, count and 4 data bytes, 7.
  if (length != size - kModbusTcpHeadSize) return ModbusReplyResult::kLengthField;
  // Unlike RTU the unit is not compared; transaction and the low seven bits of the function must
  // match, tested before an exception is read.
  if (out.transaction != expect.transaction || (out.function & 0x7F) != expect.function) {
    return ModbusReplyResult::kMismatch;
  }
  if (out.function & 0x80) {
    out.exception = r.u8();
    if (!r.ok()) return ModbusReplyResult::kTooShort;
    return r.done() ? ModbusReplyResult::kException : ModbusReplyResult::kTooLong;
  }
  if (is_read(out.function)) {
    const uint8_t count = r.u8();
    if (!r.ok()) return ModbusReplyResult::kTooShort;
    if (count > kModbusMaxTcpByteCount) return ModbusReplyResult::kTooLong;
    out.data = r.bytes(count);
    // When the bytes are not there data_size stays 0.
    out.data_size = out.data ? count : 0;
  } else if (is_echo(out.function)) {
    r.skip(4);
  } else {
    return ModbusReplyResult::kUnknownFunction;
  }
  if (!r.ok()) return ModbusReplyResult::kTooShort;
  if (!r.done()) return ModbusReplyResult::kTooLong;
  if (is_read(out.function) && out.data_size != expect.byte_count) return ModbusReplyResult::kByteCount;
  return ModbusReplyResult::kOk;
}

std::size_t modbus_variable_width(uint16_t registers) {
  // Bytes of a value of 2, 3 or 4 registers; any other count, 0 and 1 included, gives one
  // register's 2 bytes.
  switch (registers) {
    case 4: return 8;
    case 3: return 6;
    case 2: return 4;
    default: return 2;
  }
}

bool modbus_register_variable(const uint8_t* data, std::size_t size, std::size_t j, std::size_t w,
                              uint16_t swap_mode, uint8_t* out) {
  // Refuses a width over 8 and a j whose value would pass the data's end: with size 10 and w 4
  // only j 0 and 1 exist.
  if (data == nullptr || w == 0 || w > 8 || j >= size / w) return false;
  const uint8_t* in = data + j * w;
  for (std::size_t i = 0; i < w; ++i) {
    // Mode 0 reverses every byte, A B C D to D C B A; mode 2 reverses the register order but keeps
    // each register's bytes, A B C D to C D A B; any other mode copies; out must hold w bytes.
    if (swap_mode == 0) {
      out[i] = in[w - 1 - i];
    } else if (swap_mode == 2) {
      const std::size_t word = i / 2;
      out[i] = in[(w / 2 - 1 - word) * 2 + i % 2];
    } else {
      out[i] = in[i];
    }
  }
  return true;
}

bool modbus_bit_variable(const uint8_t* data, std::size_t size, std::size_t j, bool single_bits, double& value) {
  // j counts bits: with single_bits it takes bit j % 8 of byte j / 8, low bit first, so j 10 is
  // bit 2 of byte 1; otherwise the whole byte.
  if (data == nullptr || j / 8 >= size) return false;
  const uint8_t byte = data[j / 8];
  value = single_bits ? static_cast<double>((byte >> (j % 8)) & 1) : static_cast<double>(byte);
  return true;
}

unsigned modbus_value_registers(uint8_t eis_typ, uint16_t count) {
  // Two registers only for EIS types 9 and 11, and only when more than one register is configured.
  return (eis_typ == 9 || eis_typ == 11) && count > 1 ? 2 : 1;
}

std::size_t modbus_put_value(uint8_t eis_typ, uint16_t count, double value, uint8_t* out) {
  if (modbus_value_registers(eis_typ, count) == 2) {
    if (eis_typ == 9) {
      // Type 9 goes out as a big-endian 32-bit float, 11 as a 32-bit integer saturated to its
      // range.
      qv::put_f32be(out, static_cast<float>(value));
    } else {
      qv::put_i32be(out, qv::saturate_cast<int32_t>(value));
    }
    return 4;
  }
  // One register: saturated to int32, then cut to 16 bits, so -1 becomes FF FF, which
  // modbus_get_value reads back as -1.
  qv::put_u16be(out, static_cast<uint16_t>(qv::saturate_cast<int32_t>(value)));
  return 2;
}

double modbus_get_value(uint8_t eis_typ, uint16_t count, const uint8_t* registers) {
  if (modbus_value_registers(eis_typ, count) == 2) {
    return eis_typ == 9 ? static_cast<double>(qv::get_f32be(registers)) : static_cast<double>(qv::get_i32be(registers));
  }
  // A single register is read as signed.
  return qv::get_i16be(registers);
}

const char* modbus_request_result_text(ModbusRequestResult result) {
  switch (result) {
    case ModbusRequestResult::kOk: return "ok";
    case ModbusRequestResult::kTooShort: return "too short";
    case ModbusRequestResult::kLengthField: return "length field differs from the data";
    case ModbusRequestResult::kBadLength: return "wrong length for its function code";
    case ModbusRequestResult::kBadCount: return "register count out of range";
    case ModbusRequestResult::kUnknownFunction: return "unknown function code";
  }
  return "?";
}

ModbusRequestResult parse_modbus_tcp_request(const uint8_t* data, std::size_t size, ModbusTcpRequest& out) {
  out = ModbusTcpRequest{};
  qv::ByteReader r(data, size);
  out.transaction = r.u16be();
  out.protocol = r.u16be();
  out.length = r.u16be();
  out.unit = r.u8();
  out.function = r.u8();
  if (!r.ok()) return ModbusRequestResult::kTooShort;
  // The same rule as for replies: the field must equal the bytes after the head.
  if (out.length != size - kModbusTcpHeadSize) return ModbusRequestResult::kLengthField;
  switch (out.function) {
    case kModbusReadHoldingRegisters:
    case kModbusReadInputRegisters:
    case kModbusWriteSingleRegister:
      out.address = r.u16be();
      out.word = r.u16be();
      if (!r.done()) return ModbusRequestResult::kBadLength;
      // A read asks for 1 to kModbusMaxReadRegisters registers; a single write's word is its value
      // and may be anything.
      if (out.function != kModbusWriteSingleRegister && (out.word < 1 || out.word > kModbusMaxReadRegisters)) {
        return ModbusRequestResult::kBadCount;
      }
      return ModbusRequestResult::kOk;
    case kModbusWriteMultipleRegisters:
      out.address = r.u16be();
      out.word = r.u16be();
      out.byte_count = r.u8();
      // The byte count must equal the bytes left exactly.
      if (!r.ok() || r.remaining() != out.byte_count) return ModbusRequestResult::kBadLength;
      out.values = r.bytes(out.byte_count);
      // Quantity 1 to kModbusMaxWriteRegisters with two bytes per register: 2 registers need byte
      // count 4.
      if (out.word < 1 || out.word > kModbusMaxWriteRegisters || out.byte_count != 2u * out.word) {
        return ModbusRequestResult::kBadCount;
      }
      return ModbusRequestResult::kOk;
    default:
      return ModbusRequestResult::kUnknownFunction;
  }
}

std::size_t ModbusTcp_Exception(const ModbusTcpRequest& request, uint8_t code, uint8_t* out) {
  // Nine bytes: the request's transaction and protocol, length 3 for unit, function and code, the
  // function with its high bit set, then the code; out must hold nine bytes.
  qv::put_u16be(out, request.transaction);
  qv::put_u16be(out + 2, request.protocol);
  out[4] = 0;
  out[5] = 3;
  out[6] = request.unit;
  out[7] = static_cast<uint8_t>(request.function | 0x80);
  out[8] = code;
  return 9;
}
