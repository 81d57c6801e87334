// Integer arithmetic that stops at the ends of its type instead of
// overflowing. Products and sums of counts that came from outside (bus,
// panel, file: a parameter times 60, a run time times 2) go through here, so
// an absurd value gives the largest count, never a negative one or undefined
// behaviour. The companion of qv::saturate_cast (foundation/saturate.h).
#pragma once

#include <limits>
#include <type_traits>

namespace qv {

template <class Int>
constexpr Int sat_add(Int a, Int b) {
  static_assert(std::is_integral<Int>::value && !std::is_same<Int, bool>::value, "sat_add needs an integer type");
  Int r{};
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return (std::is_signed<Int>::value && b < 0) ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

template <class Int>
constexpr Int sat_sub(Int a, Int b) {
  static_assert(std::is_integral<Int>::value && !std::is_same<Int, bool>::value, "sat_sub needs an integer type");
  Int r{};
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  if (!std::is_signed<Int>::value) return 0;
  return b > 0 ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

template <class Int>
constexpr Int sat_mul(Int a, Int b) {
  static_assert(std::is_integral<Int>::value && !std::is_same<Int, bool>::value, "sat_mul needs an integer type");
  Int r{};
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return ((a < 0) != (b < 0)) ? std::numeric_limits<Int>::min() : std::numeric_limits<Int>::max();
}

// |v| that cannot overflow: the most negative value gives the largest.
template <class Int>
constexpr Int sat_abs(Int v) {
  static_assert(std::is_signed<Int>::value, "sat_abs needs a signed integer type");
  if (v >= 0) return v;
  return v == std::numeric_limits<Int>::min() ? std::numeric_limits<Int>::max() : static_cast<Int>(-v);
}

}  // namespace qv
