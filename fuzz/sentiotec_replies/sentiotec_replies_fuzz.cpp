// A sauna controller's reply, as received (at most 1023 bytes): every way
// the driver reads a reply stays inside it and inside the unit's 14 value
// bytes, and the configuration gives at most 14 lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devices/sentiotec/sentiotec_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kSaunaReplySize) return 0;
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  (void)sauna_reply_known(reply);
  (void)sauna_reply_usable(reply);
  (void)sauna_reply_on(reply);
  (void)sauna_reply_temp_mode(reply);
  (void)sauna_reply_number(reply);
  uint8_t value[kEibUnitValueSize] = {};
  sauna_status_value(reply, value);
  sauna_info_value(reply, value);
  SaunaConfigValues config;
  sauna_config_values(reply, config);
  if (config.count < 0 || config.count > kSaunaConfigLines) __builtin_trap();
  char command[128];
  for (int unit = 0; unit < kSaunaUnits; ++unit)
    (void)sauna_write_command(unit, sauna_reply_number(reply), static_cast<double>(size), command, sizeof command);
  return 0;
}
