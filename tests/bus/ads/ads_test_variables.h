// ADS variables and telegrams as the ADS tests build them: every variable
// lies in index group 0x4020 and its unit on 3/1/<sub>.
#pragma once

#include <cstdint>
#include <cstdio>

#include "foundation/eis_codec.h"
#include "foundation/telegram.h"
#include "settings/bus_files.h"
#include "settings/eib_unit.h"

inline constexpr uint32_t kTestGroup = 0x4020;  // 16416

// `count` elements of `element_size` bytes at `offset`, tied to 3/1/sub on.
inline AdsVariable Var(const char* name, int read, int element_typ, int element_size, int count, uint8_t sub,
                       uint32_t offset = 0, unsigned eis = EIS_9) {
  AdsVariable v{};
  std::snprintf(v.name, sizeof v.name, "%s", name);
  v.group = kTestGroup;
  v.offset = offset;
  v.bytesize = element_size * count;
  v.count_knx_var = count;
  v.read = read;
  v.element_typ = element_typ;
  v.element_size = element_size;
  EibUnit_Set_Name(v.eib_unit, name);
  v.eib_unit.Addr_Write[0] = 3;
  v.eib_unit.Addr_Write[1] = 1;
  v.eib_unit.Addr_Write[2] = sub;
  v.eib_unit.Eis_Typ = static_cast<uint8_t>(eis);
  return v;
}

// A telegram from a panel to 3/1/sub with the value.
inline TelegramRecord Write(uint8_t sub, double value, unsigned eis = EIS_9, uint8_t cmd = CMD_WRITE) {
  const uint8_t dst[3] = {3, 1, sub};
  const uint8_t src[3] = {1, 1, 1};
  TelegramRecord t;
  Netvar_From_Value(t, cmd, dst, src, value, eis);
  return t;
}

inline double Value(const TelegramRecord& t) { return eis_decode(t.eis_typ, t.data, 0); }
