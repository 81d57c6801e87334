// Bytes on the Modbus RTU line after a request: the first byte picks the
// request they are checked against. Whatever arrives is refused or gives a
// reply whose data lie inside the bytes received, and every variable taken
// from it stays inside them too.
#include <cstddef>
#include <cstdint>

#include "bus/modbus/modbus_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ModbusRequest request;
  request.unit = 1;
  request.function = static_cast<uint8_t>(1 + data[0] % 6);
  request.word = static_cast<uint16_t>(data[0] >> 3);
  const ModbusExpect expect = modbus_expect(request, 0);
  const uint8_t* reply = data + 1;
  const size_t n = size - 1;
  (void)modbus_rtu_shape(n > 1 ? reply[1] : 0);
  ModbusReply out;
  const ModbusReplyResult r = parse_modbus_rtu_reply(reply, n, expect, out);
  if (out.data != nullptr && (out.data < reply || out.data + out.data_size > reply + n)) __builtin_trap();
  if (r != ModbusReplyResult::kOk) return 0;
  if (out.data_size != expect.byte_count) __builtin_trap();
  uint8_t v[8];
  for (size_t j = 0; j < 300; ++j) {
    double bit;
    (void)modbus_bit_variable(out.data, out.data_size, j, j % 2 == 0, bit);
    (void)modbus_register_variable(out.data, out.data_size, j, modbus_variable_width(static_cast<uint16_t>(j % 5)),
                                   static_cast<uint16_t>(j % 3), v);
  }
  return 0;
}
