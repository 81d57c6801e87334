// The saturating conversion every outside double goes through, and the
// saturating integer arithmetic beside it.
#include "foundation/saturate.h"
#include "foundation/saturate_arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNotANumber = std::numeric_limits<double>::quiet_NaN();

// Pairs an input double with the integer the cast must return; a failing check prints the input.
template <class Int>
struct Case {
  double in;
  Int out;
};

// NaN gives zero, values past either end clamp to it, and values in range truncate toward zero, so
// 3.99 gives 3 and -3.99 gives -3.
TEST(SaturateCast, Int32) {
  const Case<int32_t> cases[] = {
      {kNotANumber, 0},           {kInfinity, INT32_MAX},          {-kInfinity, INT32_MIN},          {1e300, INT32_MAX},
      {-1e300, INT32_MIN}, {2147483647.9, INT32_MAX},  {2147483648.0, INT32_MAX},   {-2147483648.9, INT32_MIN},
      {-2147483649.0, INT32_MIN}, {3.99, 3},           {-3.99, -3},                 {-0.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::saturate_cast<int32_t>(c.in), c.out) << c.in;
}

// Any negative input gives 0, even -0.99 whose truncation is already zero; 4294967295.5 truncates
// to the maximum and 4294967296.0 clamps to it.
TEST(SaturateCast, Unsigned32) {
  const Case<uint32_t> cases[] = {
      {kNotANumber, 0}, {-kInfinity, 0}, {-1.0, 0}, {-0.99, 0}, {4294967295.5, UINT32_MAX}, {4294967296.0, UINT32_MAX},
      {kInfinity, UINT32_MAX}, {70000.7, 70000},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::saturate_cast<uint32_t>(c.in), c.out) << c.in;
}

TEST(SaturateCast, NarrowAndWideTypes) {
  EXPECT_EQ(qv::saturate_cast<uint8_t>(255.9), 255);
  EXPECT_EQ(qv::saturate_cast<uint8_t>(256.0), 255);
  EXPECT_EQ(qv::saturate_cast<int8_t>(-129.0), -128);
  EXPECT_EQ(qv::saturate_cast<int16_t>(40000.0), 32767);
  // 9.3e18 is above INT64_MAX, about 9.22e18, so it clamps.
  EXPECT_EQ(qv::saturate_cast<int64_t>(9.3e18), INT64_MAX);
  EXPECT_EQ(qv::saturate_cast<int64_t>(-9.3e18), INT64_MIN);
  // -2^63 is exactly representable as a double and is the minimum itself.
  EXPECT_EQ(qv::saturate_cast<int64_t>(-9223372036854775808.0), INT64_MIN);
  EXPECT_EQ(qv::saturate_cast<uint64_t>(1.9e19), UINT64_MAX);
  EXPECT_EQ(qv::saturate_cast<uint64_t>(kNotANumber), 0u);
  // Compiles only while saturate_cast stays constexpr; 2.5 truncates to 2.
  static_assert(qv::saturate_cast<int>(2.5) == 2, "usable in constant expressions");
}

// An overflowing result stops at the end on the side of the true result: -2 times INT32_MIN is
// positive, so it gives INT32_MAX.
TEST(SaturateArith, StopsAtTheEndsOfTheType) {
  EXPECT_EQ(qv::sat_mul<int32_t>(2, 1000), 2000);
  EXPECT_EQ(qv::sat_mul<int32_t>(2, INT32_MAX), INT32_MAX);
  EXPECT_EQ(qv::sat_mul<int32_t>(2, INT32_MIN), INT32_MIN);
  EXPECT_EQ(qv::sat_mul<int32_t>(-2, INT32_MAX), INT32_MIN);
  EXPECT_EQ(qv::sat_mul<int32_t>(-2, INT32_MIN), INT32_MAX);
  EXPECT_EQ(qv::sat_add<int32_t>(INT32_MAX, 1), INT32_MAX);
  EXPECT_EQ(qv::sat_add<int32_t>(INT32_MIN, -1), INT32_MIN);
  EXPECT_EQ(qv::sat_sub<int32_t>(INT32_MIN, 1), INT32_MIN);
  EXPECT_EQ(qv::sat_sub<int32_t>(INT32_MAX, -1), INT32_MAX);
  EXPECT_EQ(qv::sat_sub<int16_t>(-5, 7), -12);
  // Unsigned subtraction below zero stops at 0 instead of wrapping.
  EXPECT_EQ(qv::sat_sub<uint16_t>(10, 60), 0);
  EXPECT_EQ(qv::sat_sub<uint16_t>(60, 10), 50);
  EXPECT_EQ(qv::sat_add<uint16_t>(65000, 1000), 65535);
  // The magnitude of INT16_MIN, 32768, does not fit, so it gives INT16_MAX.
  EXPECT_EQ(qv::sat_abs<int16_t>(INT16_MIN), INT16_MAX);
  EXPECT_EQ(qv::sat_abs<int16_t>(-7), 7);
}

}  // namespace
