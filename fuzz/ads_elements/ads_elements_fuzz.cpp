// PLC data of one variable into its elements, for any element type, size
// and count (the first 7 bytes of the input make the variable, the rest is
// the data of a Read response or notification sample). Every element must
// lie wholly inside the data, there are never more than the variable's
// count nor than the data hold, and a number read from the PLC must go
// back as the same bytes when the bus writes it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/ads/ads_variables.h"
#include "foundation/bytes.h"

namespace {

// Bytes a written value takes for each type with a number; 0: none.
std::size_t width_of(int32_t element_typ) {
  switch (element_typ) {
    case kAdsElementU8:
    case kAdsElementU8b:
      return 1;
    case kAdsElementU16:
    case kAdsElementU16b:
    case kAdsElementI16:
      return 2;
    case kAdsElementU32:
    case kAdsElementI32:
    case kAdsElementFloat:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 7) return 0;
  AdsVariable var{};
  var.element_typ = in[0] % 11;
  var.element_size = qv::get_i16le(in + 1);
  var.count_knx_var = qv::get_i16le(in + 3);
  var.bytesize = static_cast<int8_t>(in[5]);
  const bool swap = (in[6] & 1) != 0;
  const uint8_t* data = in + 7;
  const std::size_t length = size - 7;

  const std::vector<AdsElement> elements = ADS_elements(var, data, length, swap);
  if (elements.empty()) return 0;
  if (var.element_size < 1 || var.bytesize < 1 || var.count_knx_var < 1) __builtin_trap();
  const std::size_t step = static_cast<std::size_t>(var.element_size);
  if (elements.size() > static_cast<std::size_t>(var.count_knx_var) || elements.size() > length / step) {
    __builtin_trap();
  }
  const std::size_t width = width_of(var.element_typ);
  static const uint8_t kNoText[kTelegramDataSize] = {};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const AdsElement& e = elements[i];
    if (e.index != i || e.size != step || e.bytes != data + i * step || e.bytes + e.size > data + length) {
      __builtin_trap();
    }
    if (width == 0 || step < width) continue;
    if (var.element_typ == kAdsElementFloat && std::isnan(e.value)) continue;
    uint8_t back[kAdsMaxData] = {};
    ADS_element_bytes(var.element_typ, e.value, kNoText, swap, back);
    if (std::memcmp(back, e.bytes, width) != 0) __builtin_trap();
  }
  return 0;
}
