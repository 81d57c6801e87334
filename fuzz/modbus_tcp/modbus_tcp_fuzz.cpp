// Bytes on a Modbus TCP connection, both ways: as a reply to the master's
// request (the first byte picks the request) and as a request to the slave,
// answered from a small register table. Nothing reads or writes outside the
// bytes received or the reply buffer, and an answer is always a whole frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bus/modbus/modbus_frames.h"
#include "bus/modbus/modbus_slave.h"
#include "foundation/bytes.h"

namespace {

std::vector<ModbusSlaveUnit> make_table() {
  std::vector<ModbusSlaveUnit> table;
  const uint8_t types[] = {9, 11, 10, 5, 1};
  const uint16_t functions[] = {3, 4, 6, 16};
  for (uint8_t eis : types) {
    for (uint16_t fc : functions) {
      ModbusSlaveUnit e{};
      e.register_addr = eis;
      e.function_code = fc;
      e.eib_unit.Eis_Typ = eis;
      EibUnit_Set_Value(e.eib_unit, 123.5);
      table.push_back(e);
    }
  }
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ModbusRequest request;
  request.function = static_cast<uint8_t>(1 + data[0] % 6);
  request.word = static_cast<uint16_t>(data[0] >> 3);
  const ModbusExpect expect = modbus_expect(request, data[0]);
  ModbusReply out;
  if (parse_modbus_tcp_reply(data + 1, size - 1, expect, out) == ModbusReplyResult::kOk &&
      (out.data_size != expect.byte_count || (out.data_size && out.data + out.data_size > data + size))) {
    __builtin_trap();
  }

  static std::vector<ModbusSlaveUnit> table = make_table();
  uint8_t reply[kModbusSlaveReplySize];
  const ModbusSlaveAnswer a = ModbusSlave_Answer(data, size, table, reply);
  if (a.reply_size > sizeof reply) __builtin_trap();
  if (a.reply_size != 0 && modbus_tcp_frame_size(reply) != a.reply_size) __builtin_trap();
  return 0;
}
