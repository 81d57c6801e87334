// ADS variables and units; see ads_variables.h.
#include "bus/ads/ads_variables.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/eis_codec.h"
#include "foundation/log.h"
#include "foundation/saturate.h"
#include "settings/eib_unit.h"

namespace {

uint32_t swap_halves(uint32_t word) { return (word << 16) | (word >> 16); }

// An IEEE single of a double: beyond the float range the range's end, so
// the conversion is defined; infinities and NaN stay what they are.
float to_float(double v) {
  if (std::isfinite(v) && v > FLT_MAX) return FLT_MAX;
  if (std::isfinite(v) && v < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(v);
}

// The element of `var` that a write to `addr` goes to, -1 for none: an
// element address of a variable that flows from the bus to the PLC.
// Element i is at sub-group + i; past 256 elements the addresses repeat,
// and the first element of an address takes the write.
int written_element(const AdsVariable& var, const uint8_t (&addr)[3]) {
  if (var.read != kAdsBusToPlc && var.read != kAdsBothWays) return -1;
  const uint8_t(&base)[3] = var.eib_unit.Addr_Write;
  if (addr[0] != base[0] || addr[1] != base[1] || var.count_knx_var <= 0) return -1;
  const int i = static_cast<uint8_t>(addr[2] - base[2]);
  return i < var.count_knx_var ? i : -1;
}

}  // namespace

bool ADS_element_value(int32_t element_typ, const uint8_t* element, std::size_t available, bool swap, double& value) {
  uint8_t b[4] = {0, 0, 0, 0};
  std::memcpy(b, element, available < sizeof b ? available : sizeof b);
  switch (element_typ) {
    case kAdsElementU8:
    case kAdsElementU8b:
      value = b[0];
      return true;
    case kAdsElementU16:
    case kAdsElementU16b:
      value = qv::get_u16le(b);
      return true;
    case kAdsElementU32:
      value = qv::get_u32le(b);
      return true;
    case kAdsElementI16:
      value = qv::get_i16le(b);
      return true;
    case kAdsElementI32:
      value = qv::get_i32le(b);
      return true;
    case kAdsElementFloat: {
      uint32_t word = qv::get_u32le(b);
      if (swap) word = swap_halves(word);
      float f;
      std::memcpy(&f, &word, sizeof f);
      value = f;
      return true;
    }
    default:
      return false;
  }
}

void ADS_element_bytes(int32_t element_typ, double v, const uint8_t (&telegram_data)[kTelegramDataSize], bool swap,
                       uint8_t* out) {
  switch (element_typ) {
    case kAdsElementU8:
    case kAdsElementU8b:
      out[0] = qv::saturate_cast<uint8_t>(v);
      break;
    case kAdsElementU16:
    case kAdsElementU16b:
      qv::put_u16le(out, qv::saturate_cast<uint16_t>(v));
      break;
    case kAdsElementU32:
      qv::put_u32le(out, qv::saturate_cast<uint32_t>(v));
      break;
    case kAdsElementI16:
      qv::put_i16le(out, qv::saturate_cast<int16_t>(v));
      break;
    case kAdsElementI32:
      qv::put_i32le(out, qv::saturate_cast<int32_t>(v));
      break;
    case kAdsElementFloat: {
      const float f = to_float(v);
      uint32_t word;
      std::memcpy(&word, &f, sizeof word);
      qv::put_u32le(out, swap ? swap_halves(word) : word);
      break;
    }
    case kAdsElementRaw:
      std::memcpy(out, telegram_data, kTelegramDataSize);
      break;
    default:
      break;
  }
}

std::vector<AdsElement> ADS_elements(const AdsVariable& var, const uint8_t* data, std::size_t length, bool swap) {
  std::vector<AdsElement> elements;
  if (length == 0 || data == nullptr || var.bytesize < 1 || var.element_size < 1 || var.count_knx_var < 1) {
    return elements;
  }
  const std::size_t step = static_cast<std::size_t>(var.element_size);
  const std::size_t whole = length / step;
  const std::size_t count =
      static_cast<std::size_t>(var.count_knx_var) < whole ? static_cast<std::size_t>(var.count_knx_var) : whole;
  elements.reserve(count);
  double value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    AdsElement e;
    e.index = i;
    e.bytes = data + i * step;
    e.size = step;
    ADS_element_value(var.element_typ, e.bytes, length - i * step, swap, value);
    e.value = value;
    elements.push_back(e);
  }
  return elements;
}

std::vector<AdsVariable> ADS_usable_variables(const std::vector<AdsVariable>& configured) {
  std::vector<AdsVariable> usable;
  usable.reserve(configured.size());
  for (const AdsVariable& v : configured) {
    // Elements of no size have no place in the data: they would be read
    // and written all at one spot.
    if (v.element_size < 1) {
      log_printf("ADS::start - variable \"%s\" left out: element_size %d\n", v.name, v.element_size);
      continue;
    }
    // The answer to a longer Read does not fit a packet: the client would
    // drop the connection for it after every connect.
    if (v.bytesize > static_cast<int32_t>(kAdsMaxReadSize)) {
      log_printf("ADS::start - variable \"%s\" left out: bytesize %d above %d\n", v.name, v.bytesize,
                 static_cast<int>(kAdsMaxReadSize));
      continue;
    }
    usable.push_back(v);
  }
  return usable;
}

CADS::CADS(CDaemonHost& host, const AdsConfig& config, std::vector<AdsVariable> variables)
    : m_host(host), m_variables(std::move(variables)), m_swap_float(config.m_plc_typ != 0) {}

CADS::~CADS() = default;

bool ADS_written_address(const std::vector<AdsVariable>& variables, const uint8_t (&addr)[3]) {
  for (const AdsVariable& var : variables)
    if (written_element(var, addr) >= 0) return true;
  return false;
}

bool CADS::OnNetvar(const TelegramRecord& tgm) {
  if (tgm.cmd != CMD_WRITE) return true;
  bool written = true;
  for (const AdsVariable& var : m_variables) {
    const int i = written_element(var, tgm.dst_addr);
    if (i < 0) continue;
    if (var.element_size > static_cast<int32_t>(kAdsMaxWriteSize)) {
      log_printf("ADS::OnNetvar - \"%s\" not written: element_size %d above %d\n", var.name, var.element_size,
                 static_cast<int>(kAdsMaxWriteSize));
      continue;
    }
    const double v = eis_decode(tgm.eis_typ, tgm.data, var.eib_unit.Signed);
    uint8_t buffer[kAdsMaxData];
    std::memset(buffer, 0, sizeof buffer);
    uint8_t telegram_data[kTelegramDataSize];
    std::memcpy(telegram_data, tgm.data, sizeof telegram_data);
    ADS_element_bytes(var.element_typ, v, telegram_data, m_swap_float, buffer);
    const uint32_t offset = var.offset + static_cast<uint32_t>(var.element_size) * static_cast<uint32_t>(i);
    if (WriteVar(var, m_addr_plc, var.group, offset, static_cast<uint32_t>(var.element_size), buffer) < 0)
      written = false;
  }
  return written;
}

void CADS::PublishVar(AdsVariable var, std::size_t length, const uint8_t* data) {
  const std::vector<AdsElement> elements = ADS_elements(var, data, length, m_swap_float);
  if (elements.empty()) return;
  uint8_t own[3];
  m_host.SenderAddress(own);
  for (const AdsElement& e : elements) {
    TelegramRecord t;
    if (var.eib_unit.Eis_Typ == EIS_TEXT) {
      // The element's bytes as they are, in the text type's 14 bytes.
      uint8_t text[kTelegramDataSize] = {};
      std::memcpy(text, e.bytes, e.size < sizeof text ? e.size : sizeof text);
      EibUnit_To_Netvar(t, var.eib_unit, CMD_WRITE, own);
      Netvar_Set_Data(t, text, eis_get_len(EIS_TEXT));
    } else {
      EibUnit_Set_Value(var.eib_unit, e.value);
      EibUnit_To_Netvar(t, var.eib_unit, CMD_WRITE, own);
    }
    t.dst_addr[2] = static_cast<uint8_t>(var.eib_unit.Addr_Write[2] + e.index);
    m_host.Route(t, FROM_ADS);
  }
}
