// The one conversion from a double that came from outside (bus, panel, API,
// file) to an integer. A plain cast is undefined for NaN and for values out
// of range; this one truncates toward zero like a cast, gives 0 for NaN and
// the range's end for anything beyond it.
#pragma once

#include <limits>
#include <type_traits>

namespace qv {

template <class Int>
constexpr Int saturate_cast(double v) {
  static_assert(std::is_integral<Int>::value && !std::is_same<Int, bool>::value, "saturate_cast needs an integer type");
  using L = std::numeric_limits<Int>;
  if (v != v) return 0;  // NaN
  // 2^digits is one above max() and exactly representable as a double, so
  // the comparison is exact even for 64-bit types whose max() is not.
  constexpr double upper = static_cast<double>(L::max() / 2 + 1) * 2.0;
  if (v >= upper) return L::max();
  if (L::is_signed) {
    if (v <= -upper) return L::min();
  } else if (v <= -1.0) {
    return 0;
  }
  return static_cast<Int>(v);
}

}  // namespace qv
